/*
 * Reads known_hosts text to learn which host key kinds are listed for a name, then turns that set
 * into a comma-separated host key algorithm preference. listed_key_kinds splits the content into
 * lines and fields and skips lines that cannot be used. It matches names either exactly against a
 * comma list or by the HMAC-SHA1 of a hashed entry, after decoding that entry's base64 salt and
 * hash. host_key_preference then places the algorithms of the listed kinds, in k_openssh_order,
 * ahead of the rest of the supported list.
 */
#include "devices/transport/ssh/host_key_preference.hpp"

#include "devices/transport/ssh/hmac_sha1.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

namespace kestravo_core::devices::transport::ssh {
namespace {

// Pairs an algorithm or key type name with the kind of key it belongs to.
struct Algorithm {
    std::string_view name;
    HostKeyKind kind;
};

/// OpenSSH's order of host key algorithms; an RSA key can be proven with three of them.
constexpr std::array<Algorithm, 8> k_openssh_order{{
    {"ssh-ed25519", HostKeyKind::Ed25519},
    {"ecdsa-sha2-nistp256", HostKeyKind::EcdsaNistp256},
    {"ecdsa-sha2-nistp384", HostKeyKind::EcdsaNistp384},
    {"ecdsa-sha2-nistp521", HostKeyKind::EcdsaNistp521},
    {"rsa-sha2-512", HostKeyKind::Rsa},
    {"rsa-sha2-256", HostKeyKind::Rsa},
    {"ssh-rsa", HostKeyKind::Rsa},
    {"ssh-dss", HostKeyKind::Dss},
}};

/// The kind of key a known_hosts line names in its key type field.
std::optional<HostKeyKind> kind_of_key_type(std::string_view type) {
    // Key type names as written in a known_hosts line. An RSA key appears only as ssh-rsa, so the
    // rsa-sha2 algorithm names yield no kind here.
    constexpr std::array<Algorithm, 6> k_key_types{{
        {"ssh-ed25519", HostKeyKind::Ed25519},
        {"ecdsa-sha2-nistp256", HostKeyKind::EcdsaNistp256},
        {"ecdsa-sha2-nistp384", HostKeyKind::EcdsaNistp384},
        {"ecdsa-sha2-nistp521", HostKeyKind::EcdsaNistp521},
        {"ssh-rsa", HostKeyKind::Rsa},
        {"ssh-dss", HostKeyKind::Dss},
    }};
    for (const auto& key_type : k_key_types) {
        if (key_type.name == type) {
            return key_type.kind;
        }
    }
    return std::nullopt;
}

// The base64 value of c, from 0 to 63, or -1 for any other character, including '='.
int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+') {
        return 62;
    }
    if (c == '/') {
        return 63;
    }
    return -1;
}

/// The 20 bytes of a salt or hash in a hashed name, or nothing when `text` is not their
/// base64 (28 characters, one `=` of padding).
std::optional<Sha1Digest> decode_20_bytes(std::string_view text) {
    // Twenty bytes are 160 bits, and 27 characters carry 162, so one '=' closes the last group and
    // 2 bits are left over.
    if (text.size() != 28 || text.back() != '=') {
        return std::nullopt;
    }
    Sha1Digest bytes{};
    std::size_t out = 0;
    std::uint32_t bits = 0;
    int bit_count = 0;
    for (const char c : text.substr(0, 27)) {
        const int value = base64_value(c);
        if (value < 0) {
            return std::nullopt;
        }
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        bit_count += 6;
        // Each time 8 or more bits are pending, the top 8 go out. For example, after 2 characters
        // (12 bits) one byte leaves and 4 bits remain. The 2 bits still pending after the 27th
        // character are dropped.
        if (bit_count >= 8) {
            bit_count -= 8;
            if (out == bytes.size()) {
                return std::nullopt;
            }
            bytes[out++] = static_cast<std::uint8_t>(bits >> bit_count);
        }
    }
    if (out != bytes.size()) {
        return std::nullopt;
    }
    return bytes;
}

// Called only for fields that start with |1|, which it strips, leaving salt|hash. The name matches
// when HMAC-SHA1 keyed with the decoded salt equals the decoded hash. A field without a second
// bar, or with bad base64 in either part, never matches.
bool hashed_name_matches(std::string_view field, std::string_view name) {
    field.remove_prefix(3);  // "|1|"
    const std::size_t bar = field.find('|');
    if (bar == std::string_view::npos) {
        return false;
    }
    const auto salt = decode_20_bytes(field.substr(0, bar));
    const auto hash = decode_20_bytes(field.substr(bar + 1));
    if (!salt || !hash) {
        return false;
    }
    return hmac_sha1({reinterpret_cast<const char*>(salt->data()), salt->size()}, name) == *hash;
}

// Compares each comma-separated name whole and exactly, with no patterns. For example, a field
// "a,b" matches the name "b" but not "a,b" or "c". An empty field matches nothing.
bool plain_names_match(std::string_view field, std::string_view name) {
    while (!field.empty()) {
        const std::size_t comma = field.find(',');
        if (field.substr(0, comma) == name) {
            return true;
        }
        if (comma == std::string_view::npos) {
            break;
        }
        field.remove_prefix(comma + 1);
    }
    return false;
}

/// The next field of a line separated by spaces or tabs; empty at the end.
std::string_view next_field(std::string_view& line) {
    // Skips leading spaces and tabs, returns the run up to the next one, and leaves line starting
    // at that separator so the next call skips it.
    const std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) {
        line = {};
        return {};
    }
    line.remove_prefix(start);
    const std::size_t end = line.find_first_of(" \t");
    const std::string_view field = line.substr(0, end);
    line = end == std::string_view::npos ? std::string_view{} : line.substr(end);
    return field;
}

}  // namespace

HostKeyKinds listed_key_kinds(std::string_view known_hosts, std::string_view name) {
    HostKeyKinds kinds;
    while (!known_hosts.empty()) {
        const std::size_t end = known_hosts.find('\n');
        std::string_view line = known_hosts.substr(0, end);
        known_hosts =
            end == std::string_view::npos ? std::string_view{} : known_hosts.substr(end + 1);
        // Strips a trailing CR so that files with CRLF line ends read the same as files with LF.
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        const std::string_view names = next_field(line);
        if (names.empty() || names.front() == '#' || names.front() == '@') {
            continue;
        }
        // An unknown key type gives no kind, and the line is skipped. A kind already found is
        // skipped too, which saves an HMAC per later line of that kind.
        const auto kind = kind_of_key_type(next_field(line));
        // A line without a key is one the check cannot use either.
        if (!kind || kinds.test(static_cast<std::size_t>(*kind)) || next_field(line).empty()) {
            continue;
        }
        const bool matches = names.starts_with("|1|") ? hashed_name_matches(names, name)
                                                      : plain_names_match(names, name);
        if (matches) {
            kinds.set(static_cast<std::size_t>(*kind));
        }
    }
    return kinds;
}

// Builds the list in two passes. The first takes every algorithm of k_openssh_order whose kind is
// listed and that supported contains. The second takes every remaining supported name, in
// supported's order. For example, listed {Rsa} with supported ssh-ed25519, rsa-sha2-256, ssh-rsa
// gives rsa-sha2-256,ssh-rsa,ssh-ed25519.
std::string host_key_preference(HostKeyKinds listed, const std::vector<std::string>& supported) {
    if (listed.none()) {
        return {};
    }
    std::vector<std::string_view> first;
    for (const auto& algorithm : k_openssh_order) {
        if (listed.test(static_cast<std::size_t>(algorithm.kind)) &&
            std::ranges::find(supported, algorithm.name) != supported.end()) {
            first.push_back(algorithm.name);
        }
    }
    if (first.empty()) {
        return {};
    }
    std::string preference;
    // Puts commas only between names, so a single algorithm comes out bare.
    auto append = [&preference](std::string_view algorithm) {
        if (!preference.empty()) {
            preference += ',';
        }
        preference += algorithm;
    };
    for (const auto algorithm : first) {
        append(algorithm);
    }
    for (const auto& algorithm : supported) {
        if (std::ranges::find(first, std::string_view(algorithm)) == first.end()) {
            append(algorithm);
        }
    }
    return preference;
}

}  // namespace kestravo_core::devices::transport::ssh
