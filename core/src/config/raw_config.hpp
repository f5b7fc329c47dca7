#pragma once

#include "util/secret_text.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestravo_core::config {

/// The settings a device may take from `defaults`: every key of `Defaults`, in declaration
/// order. All optional; the built-in values are applied by `resolve_config`.
struct DeviceSettings {
    std::optional<std::uint16_t> port;
    std::optional<std::string> username;
    /// Held in a zeroing buffer from the moment it is read.
    std::optional<util::SecretText> password;
    std::optional<std::uint64_t> connect_secs;
    std::optional<std::uint64_t> exchange_secs;
    std::optional<bool> eager;
    std::optional<std::uint64_t> sis_keepalive_secs;
    std::optional<std::uint64_t> eager_retry_secs;
    std::optional<std::uint64_t> cold_backoff_secs;
    /// A present, empty list is not absent: it replaces the list in `defaults`.
    std::optional<std::vector<std::string>> disabled_fields;
    /// Consecutive refusals of a field after which it is switched off; absent or 0: never.
    std::optional<std::uint32_t> auto_disable_after;
    /// How long a switched-off field stays off; absent or 0: for as long as the device exists.
    std::optional<std::uint64_t> self_heal_secs;
    /// OpenSSH known_hosts file the device's host key must be listed in.
    std::optional<std::string> known_hosts;
    /// The name of an environment variable holding the password (instead of `password`).
    std::optional<std::string> password_env;
    /// A file whose first line is the password (instead of `password`).
    std::optional<std::string> password_file;
};

/// `[defaults]`: fallback values for every device.
struct Defaults : DeviceSettings {};

/// One `[[device]]` entry: its id and host, then the same keys as `Defaults`.
struct RawDevice : DeviceSettings {
    std::string id;
    std::string host;
};

/// How a group instruction would wait for its members. Accepted; no effect.
enum class RawBarrier : unsigned char { fail_batch, dispatch_ready };

/// One `[[group]]` entry.
struct RawGroup {
    std::string id;
    /// Member device ids as written, in order.
    std::vector<std::string> devices;
    /// Accepted; no effect.
    std::optional<std::uint64_t> barrier_timeout_secs;
    /// Accepted; no effect.
    std::optional<RawBarrier> barrier;
};

/// The configuration as read from any source, checked for shape only.
struct RawConfig {
    std::optional<Defaults> defaults;
    std::vector<RawDevice> devices;
    std::vector<RawGroup> groups;
};

}  // namespace kestravo_core::config
