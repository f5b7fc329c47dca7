#pragma once

#include <bitset>
#include <string>
#include <string_view>
#include <vector>

namespace kestravo_core::devices::transport::ssh {

/// The kinds of host key a known_hosts line can hold and libssh2 can verify.
enum class HostKeyKind { Ed25519, EcdsaNistp256, EcdsaNistp384, EcdsaNistp521, Rsa, Dss, Count };
using HostKeyKinds = std::bitset<static_cast<std::size_t>(HostKeyKind::Count)>;

/// The kinds of key that `known_hosts` (a file's content) lists for `name` (`host`, or
/// `[host]:port` for a port other than 22). Names match as the host key check matches them:
/// one of the exact names of a plain entry, or the HMAC-SHA1 of a hashed (`|1|`) entry.
/// Comments, marker lines (`@revoked`, `@cert-authority`) and lines the check cannot use
/// list nothing.
HostKeyKinds listed_key_kinds(std::string_view known_hosts, std::string_view name);

/// The host key algorithms to offer, most wanted first, so that a server with several keys
/// proves the one the user already trusts: as OpenSSH orders them, the algorithms for the
/// `listed` kinds first (in OpenSSH's own order), then every other `supported` one in the
/// library's order. Only `supported` algorithms appear. Empty when no listed kind is
/// supported: the library's order then stands as it is.
std::string host_key_preference(HostKeyKinds listed, const std::vector<std::string>& supported);

}  // namespace kestravo_core::devices::transport::ssh
