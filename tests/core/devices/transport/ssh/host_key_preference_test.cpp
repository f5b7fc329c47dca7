// Which host key algorithms a dial offers first: those of the keys known_hosts lists for the
// host, found as the host key check finds them.

#include "devices/transport/ssh/host_key_preference.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kestravo_core::devices::transport::ssh::host_key_preference;
using kestravo_core::devices::transport::ssh::HostKeyKind;
using kestravo_core::devices::transport::ssh::HostKeyKinds;
using kestravo_core::devices::transport::ssh::listed_key_kinds;

// Each kind's enum value is used as a bit position in the set; an empty list gives an empty set.
HostKeyKinds kinds(std::initializer_list<HostKeyKind> list) {
    HostKeyKinds set;
    for (const auto kind : list) {
        set.set(static_cast<std::size_t>(kind));
    }
    return set;
}

// HMAC-SHA1 of the name keyed with the salt 01 02 ... 14, as `ssh-keygen -H` writes them.
constexpr const char* k_hashed_port_2222 =
    "|1|AQIDBAUGBwgJCgsMDQ4PEBESExQ=|6nwC5rG6k7vxYwKIoAwPZGhI1VE=";
constexpr const char* k_hashed_recorder_lab =
    "|1|AQIDBAUGBwgJCgsMDQ4PEBESExQ=|fuwF4EJJJFIGxNl6qOBzya+7yMU=";
// One key field for every line, so the cases differ only in names and key type.
constexpr const char* k_key = "AAAAC3NzaC1lZDI1NTE5AAAAIGZha2U=";

// Builds one known_hosts line: names, key type, key, newline.
std::string line(const std::string& names, const std::string& type) {
    return names + " " + type + " " + k_key + "\n";
}

// In the comments case, the @revoked and @cert-authority lines name recorder.lab but add nothing.
// Only the indented, CRLF-ended hashed line counts, giving EcdsaNistp521. The malformed cases
// cover a missing hash, a short salt, a bad character in the hash and a |2| prefix, and none of
// them matches.
TEST(ListedKeyKinds, FindsTheKindsListedForTheName) {
    struct {
        const char* name;
        std::string file;
        std::string host;
        HostKeyKinds expected;
    } cases[] = {
        {"hashed entry as ssh writes it", line(k_hashed_port_2222, "ssh-ed25519"),
         "[127.0.0.1]:2222", kinds({HostKeyKind::Ed25519})},
        {"hashed entry of another name", line(k_hashed_recorder_lab, "ssh-ed25519"),
         "[127.0.0.1]:2222", kinds({})},
        {"plain entries of several kinds",
         line("[127.0.0.1]:2222", "ssh-rsa") + line("[127.0.0.1]:2222", "ecdsa-sha2-nistp384"),
         "[127.0.0.1]:2222", kinds({HostKeyKind::Rsa, HostKeyKind::EcdsaNistp384})},
        {"name among a list", line("lab-1,recorder.lab,10.0.0.7", "ssh-dss"), "recorder.lab",
         kinds({HostKeyKind::Dss})},
        {"a bare host entry is not the one for another port", line("127.0.0.1", "ssh-ed25519"),
         "[127.0.0.1]:2222", kinds({})},
        {"another port", line("[127.0.0.1]:22", "ssh-ed25519"), "[127.0.0.1]:2222", kinds({})},
        {"part of a name is no match", line("recorder.lab.example", "ssh-rsa"), "recorder.lab",
         kinds({})},
        {"comments, markers, blank and indented lines, CRLF",
         "# recorders\n\n@revoked recorder.lab ssh-rsa " + std::string(k_key) +
             "\n@cert-authority recorder.lab ssh-dss " + k_key + "\r\n   \t" +
             k_hashed_recorder_lab + " ecdsa-sha2-nistp521 " + k_key + "\r\n",
         "recorder.lab", kinds({HostKeyKind::EcdsaNistp521})},
        {"key types the check cannot use, and lines without a key",
         line("recorder.lab", "sk-ssh-ed25519@openssh.com") + "recorder.lab ssh-rsa\n" +
             line("recorder.lab", "ecdsa-sha2-nistp256"),
         "recorder.lab", kinds({HostKeyKind::EcdsaNistp256})},
        {"malformed hashed names",
         line("|1|AQIDBAUGBwgJCgsMDQ4PEBESExQ=", "ssh-rsa") +
             line("|1|AQID|6nwC5rG6k7vxYwKIoAwPZGhI1VE=", "ssh-rsa") +
             line("|1|AQIDBAUGBwgJCgsMDQ4PEBESExQ=|6nwC5rG6k7vxYwKIoAwPZGhI1V!=", "ssh-rsa") +
             line("|2|AQIDBAUGBwgJCgsMDQ4PEBESExQ=|6nwC5rG6k7vxYwKIoAwPZGhI1VE=", "ssh-rsa"),
         "[127.0.0.1]:2222", kinds({})},
        {"no line end at the end", std::string("recorder.lab ssh-ed25519 ") + k_key, "recorder.lab",
         kinds({HostKeyKind::Ed25519})},
        {"empty file", "", "recorder.lab", kinds({})},
    };
    // Each case is checked against its file and host alone; the cases share no state.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(listed_key_kinds(c.file, c.host), c.expected);
    }
}

// Listed kinds go first in the order ed25519, nistp521, dss, as the "several kinds" case shows,
// and the rest follow in the library's order. An empty string means no preference to set. For
// example, Rsa listed with libssh2_1_11 puts rsa-sha2-512, rsa-sha2-256 and ssh-rsa first, while
// libssh2_1_10 puts only ssh-rsa first.
TEST(HostKeyPreference, ListedKindsComeFirstInOpenSshOrderThenTheRestInTheLibrarysOrder) {
    // As libssh2 1.10 and 1.11 list what they support.
    const std::vector<std::string> libssh2_1_10{"ecdsa-sha2-nistp256",
                                                "ecdsa-sha2-nistp384",
                                                "ecdsa-sha2-nistp521",
                                                "ssh-ed25519",
                                                "ssh-rsa",
                                                "ssh-dss"};
    const std::vector<std::string> libssh2_1_11{"ecdsa-sha2-nistp256",
                                                "ecdsa-sha2-nistp384",
                                                "ecdsa-sha2-nistp521",
                                                "ssh-ed25519",
                                                "rsa-sha2-512",
                                                "rsa-sha2-256",
                                                "ssh-rsa",
                                                "ssh-dss"};
    const std::vector<std::string> no_dss{"ssh-ed25519", "ssh-rsa"};
    struct {
        const char* name;
        HostKeyKinds listed;
        // Held by reference; the named vectors above outlive the case array.
        const std::vector<std::string>& supported;
        std::string expected;
    } cases[] = {
        {"nothing listed keeps the library's order", kinds({}), libssh2_1_10, ""},
        {"ed25519 only", kinds({HostKeyKind::Ed25519}), libssh2_1_10,
         "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,ssh-rsa,"
         "ssh-dss"},
        {"RSA where SHA-2 signatures are supported", kinds({HostKeyKind::Rsa}), libssh2_1_11,
         "rsa-sha2-512,rsa-sha2-256,ssh-rsa,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,"
         "ecdsa-sha2-nistp521,ssh-ed25519,ssh-dss"},
        {"RSA where they are not", kinds({HostKeyKind::Rsa}), libssh2_1_10,
         "ssh-rsa,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,ssh-ed25519,"
         "ssh-dss"},
        {"several kinds in OpenSSH's order, not the file's",
         kinds({HostKeyKind::Dss, HostKeyKind::EcdsaNistp521, HostKeyKind::Ed25519}), libssh2_1_10,
         "ssh-ed25519,ecdsa-sha2-nistp521,ssh-dss,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,"
         "ssh-rsa"},
        {"a listed kind the library cannot verify is not offered", kinds({HostKeyKind::Dss}),
         no_dss, ""},
    };
    // The last case lists Dss against a library without it: nothing is moved ahead, and the result
    // is the same empty string as when nothing is listed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(host_key_preference(c.listed, c.supported), c.expected);
    }
}

}  // namespace
