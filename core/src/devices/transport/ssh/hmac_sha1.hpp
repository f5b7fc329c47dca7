#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace kestravo_core::devices::transport::ssh {

using Sha1Digest = std::array<std::uint8_t, 20>;

/// SHA-1 of `bytes`. Here only to match the hashed names of known_hosts files (`|1|salt|hash`
/// is HMAC-SHA1 of the host name keyed with the salt); never for anything secret.
Sha1Digest sha1(std::string_view bytes);

/// HMAC-SHA1 (RFC 2104) of `message` under `key`.
Sha1Digest hmac_sha1(std::string_view key, std::string_view message);

}  // namespace kestravo_core::devices::transport::ssh
