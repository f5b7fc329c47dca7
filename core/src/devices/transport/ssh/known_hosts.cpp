/*
 * Checks a server's host key against an OpenSSH known_hosts file through libssh2. The file's whole
 * content is fed line by line into a libssh2 known-hosts collection. Comments, marker lines and
 * hashed names whose salt or hash is not 20-byte base64 are left out. The server's key is then
 * checked under the name known_hosts_name builds, and the result becomes success or a message
 * naming the host, the key type and the file. The two check_known_host overloads differ only in
 * whether they read the file themselves or take its content.
 */
#include "devices/transport/ssh/known_hosts.hpp"

#include "util/read_file.hpp"
#include "util/system_error_text.hpp"

#include <memory>
#include <string_view>
#include <utility>

namespace kestravo_core::devices::transport::ssh {
namespace {

// Lets unique_ptr free the collection on every return path of check_known_host.
struct KnownHostsDeleter {
    void operator()(LIBSSH2_KNOWNHOSTS* hosts) const noexcept { libssh2_knownhost_free(hosts); }
};

// The libssh2 known-host key type bits and the OpenSSH name for one session host key type.
struct KeyKind {
    int knownhost_bits;
    const char* name;
};

// Any host key type not listed gets the unknown bits and the name "unknown type", which only ever
// appears in messages.
KeyKind key_kind(int hostkey_type) {
    switch (hostkey_type) {
        case LIBSSH2_HOSTKEY_TYPE_RSA: return {LIBSSH2_KNOWNHOST_KEY_SSHRSA, "ssh-rsa"};
        case LIBSSH2_HOSTKEY_TYPE_DSS: return {LIBSSH2_KNOWNHOST_KEY_SSHDSS, "ssh-dss"};
        case LIBSSH2_HOSTKEY_TYPE_ECDSA_256:
            return {LIBSSH2_KNOWNHOST_KEY_ECDSA_256, "ecdsa-sha2-nistp256"};
        case LIBSSH2_HOSTKEY_TYPE_ECDSA_384:
            return {LIBSSH2_KNOWNHOST_KEY_ECDSA_384, "ecdsa-sha2-nistp384"};
        case LIBSSH2_HOSTKEY_TYPE_ECDSA_521:
            return {LIBSSH2_KNOWNHOST_KEY_ECDSA_521, "ecdsa-sha2-nistp521"};
        case LIBSSH2_HOSTKEY_TYPE_ED25519: return {LIBSSH2_KNOWNHOST_KEY_ED25519, "ssh-ed25519"};
        default: return {LIBSSH2_KNOWNHOST_KEY_UNKNOWN, "unknown type"};
    }
}

// True only for 27 base64 alphabet characters followed by one '=', the form of 20 encoded bytes.
// Only the characters are checked; nothing is decoded.
bool is_base64_of_20_bytes(std::string_view text) {
    constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    return text.size() == 28 && text.back() == '=' &&
           text.substr(0, 27).find_first_not_of(alphabet) == std::string_view::npos;
}

/// Whether a hashed name (`|1|salt|hash`) carries the 20-byte salt and hash of HMAC-SHA1.
/// libssh2 1.10 leaks its HMAC context on any other; OpenSSH could never match one anyway.
bool is_well_formed_hashed_name(std::string_view field) {
    constexpr std::string_view prefix = "|1|";
    if (!field.starts_with(prefix)) {
        return true;  // not hashed: libssh2 judges it
    }
    field.remove_prefix(prefix.size());
    // A second bar must split the salt from the hash, so "|1|abc" is rejected.
    const std::size_t bar = field.find('|');
    return bar != std::string_view::npos && is_base64_of_20_bytes(field.substr(0, bar)) &&
           is_base64_of_20_bytes(field.substr(bar + 1));
}

// Wraps text in backquotes for the error messages.
std::string quoted_name(std::string_view text) {
    std::string out = "`";
    out += text;
    out += '`';
    return out;
}

}  // namespace

// Port 22 keeps the bare host, and any other port gives [host]:port. For example, host h on port
// 2222 becomes [h]:2222.
std::string known_hosts_name(const std::string& host, std::uint16_t port) {
    return port == 22 ? host : "[" + host + "]:" + std::to_string(static_cast<unsigned>(port));
}

// Returns the file's content, or a message that names the host, the file and the system's reason.
std::expected<std::string, std::string> read_known_hosts(const std::string& host,
                                                         std::uint16_t port,
                                                         const std::string& path) {
    auto content = util::read_file(path);
    if (!content) {
        return std::unexpected("cannot check the host key of " +
                               quoted_name(known_hosts_name(host, port)) + ": known_hosts file " +
                               quoted_name(path) +
                               " cannot be read: " + util::system_error_text(content.error()));
    }
    return std::move(*content);
}

// Reads the file, then checks its content. A read failure comes back as that message, and the
// session is never touched.
std::expected<void, std::string> check_known_host(LIBSSH2_SESSION* session,
                                                  const std::string& host,
                                                  std::uint16_t port,
                                                  const std::string& path) {
    auto content = read_known_hosts(host, port, path);
    if (!content) {
        return std::unexpected(std::move(content.error()));
    }
    return check_known_host(session, host, port, path, *content);
}

std::expected<void, std::string> check_known_host(LIBSSH2_SESSION* session,
                                                  const std::string& host,
                                                  std::uint16_t port,
                                                  const std::string& path,
                                                  std::string_view content) {
    // Built once and reused by every message below.
    const std::string name = known_hosts_name(host, port);
    const std::string about = "host key of " + quoted_name(name);
    const std::string file = "known_hosts file " + quoted_name(path);

    std::size_t key_length = 0;
    int hostkey_type = LIBSSH2_HOSTKEY_TYPE_UNKNOWN;
    // Asks libssh2 for the key the server sent and its type. A null key leaves nothing to check.
    const char* key = libssh2_session_hostkey(session, &key_length, &hostkey_type);
    if (key == nullptr) {
        return std::unexpected("cannot check the " + about + " against " + file +
                               ": the server sent no host key");
    }

    // A collection tied to session; it is null only when libssh2 could not create one.
    std::unique_ptr<LIBSSH2_KNOWNHOSTS, KnownHostsDeleter> hosts(libssh2_knownhost_init(session));
    if (!hosts) {
        return std::unexpected("cannot check the " + about + " against " + file +
                               ": out of memory");
    }
    std::string_view rest = content;
    while (!rest.empty()) {
        std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        // Leading spaces, tabs and CRs are skipped. Blank lines, comments and marker lines are not
        // read at all.
        std::size_t start = line.find_first_not_of(" \t\r");
        if (start == std::string_view::npos || line[start] == '#' || line[start] == '@') {
            continue;
        }
        line.remove_prefix(start);
        // The first field holds the names. A malformed hashed name drops the whole line before
        // libssh2 sees it.
        if (!is_well_formed_hashed_name(line.substr(0, line.find_first_of(" \t")))) {
            continue;
        }
        // A copy: libssh2 1.10 reads the key up to a NUL, past the length it was given.
        const std::string entry(line);
        // A line libssh2 cannot parse (an unknown key type, say) is skipped, as OpenSSH does.
        (void)libssh2_knownhost_readline(hosts.get(), entry.c_str(), entry.size(),
                                         LIBSSH2_KNOWNHOST_FILE_OPENSSH);
    }

    // The kind's bits go into the check's type mask, and its name goes into the messages.
    const KeyKind kind = key_kind(hostkey_type);
    // Port -1: the name is already in OpenSSH's form. Passing the port would make libssh2 also
    // accept a plain `host` entry for a non-standard port, which OpenSSH does not.
    const int result = libssh2_knownhost_checkp(
        hosts.get(), name.c_str(), -1, key, key_length,
        LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW | kind.knownhost_bits, nullptr);
    // MATCH is success. MISMATCH means the name is listed with a different key, and NOTFOUND means
    // no entry fits. Any other result gets a generic message.
    switch (result) {
        case LIBSSH2_KNOWNHOST_CHECK_MATCH: return {};
        case LIBSSH2_KNOWNHOST_CHECK_MISMATCH:
            return std::unexpected(about + " (" + kind.name +
                                   ") does not match the key listed in " + file +
                                   "; refusing to log in");
        case LIBSSH2_KNOWNHOST_CHECK_NOTFOUND:
            return std::unexpected(about + " (" + kind.name + ") is not listed in " + file +
                                   "; refusing to log in");
        default: return std::unexpected("cannot check the " + about + " against " + file);
    }
}

}  // namespace kestravo_core::devices::transport::ssh
