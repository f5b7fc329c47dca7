#pragma once

#include "util/duration.hpp"
#include "util/secret_text.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestravo_core::config {

using util::Duration;

/// One device with every setting decided. Read-only once resolved. The initialisers are the
/// built-in values, used where neither the device nor `defaults` sets a key.
struct DeviceConfig {
    std::string id;
    std::string host;
    std::uint16_t port = 22023;
    std::string username;
    util::SecretText password;
    Duration connect = std::chrono::seconds(5);
    Duration exchange = std::chrono::seconds(3);
    bool eager = false;
    std::optional<Duration> sis_keepalive = std::chrono::seconds(120);
    std::optional<Duration> eager_retry = std::chrono::seconds(30);
    std::optional<Duration> cold_backoff = std::chrono::seconds(30);
    /// Canonical field names, each once, in byte order.
    std::vector<std::string> disabled_fields;
    /// OpenSSH known_hosts file the host key must be listed in; unset accepts any key.
    std::optional<std::string> known_hosts;
    /// Consecutive refusals (`E` replies) of one field after which it is switched off on this
    /// device; 0: never.
    std::uint32_t auto_disable_after = 0;
    /// How long a field switched off that way stays off; none: for as long as the device exists.
    std::optional<Duration> self_heal;
};

struct GroupConfig {
    std::string id;
    /// The member ids as written, in order; a repeated id stays.
    std::vector<std::string> members;
};

struct ResolvedConfig {
    std::vector<DeviceConfig> devices;
    std::vector<GroupConfig> groups;
};

}  // namespace kestravo_core::config
