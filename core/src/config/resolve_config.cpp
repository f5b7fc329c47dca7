#include "config/resolve_config.hpp"

#include "protocol/catalogue.hpp"
#include "runtime/deadline.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>

namespace kestravo_core::config {
namespace {

constexpr std::uint16_t k_default_port = 22023;
constexpr std::uint64_t k_default_connect_secs = 5;
constexpr std::uint64_t k_default_exchange_secs = 3;
constexpr std::uint64_t k_default_sis_keepalive_secs = 120;
constexpr std::uint64_t k_default_eager_retry_secs = 30;
constexpr std::uint64_t k_default_cold_backoff_secs = 30;

// Device, else defaults, else the built-in value; each key on its own.
template <class T>
T decide(const std::optional<T>& own, const std::optional<T>& fallback, T built_in) {
    if (own) {
        return *own;
    }
    if (fallback) {
        return *fallback;
    }
    return built_in;
}

// For the optional intervals 0 means off.
std::optional<runtime::Duration> interval(std::uint64_t seconds) {
    if (seconds == 0) {
        return std::nullopt;
    }
    return runtime::from_seconds(seconds);
}

std::expected<DeviceConfig, ConfigError> resolve_device(RawDevice& raw,
                                                        const DeviceSettings& defaults) {
    DeviceConfig device;
    device.id = raw.id;

    if (raw.username) {
        device.username = std::move(*raw.username);
    } else if (defaults.username) {
        device.username = *defaults.username;
    } else {
        return std::unexpected(ConfigError::missing_field(raw.id, "username"));
    }
    device.host = std::move(raw.host);
    device.port = decide(raw.port, defaults.port, k_default_port);

    // Each device owns its own zeroing copy of a password taken from defaults.
    if (raw.password) {
        device.password = std::move(*raw.password);
    } else if (defaults.password) {
        device.password = *defaults.password;
    } else {
        return std::unexpected(ConfigError::missing_field(raw.id, "password"));
    }

    device.connect = runtime::from_seconds(
        decide(raw.connect_secs, defaults.connect_secs, k_default_connect_secs));
    device.exchange = runtime::from_seconds(
        decide(raw.exchange_secs, defaults.exchange_secs, k_default_exchange_secs));
    device.eager = decide(raw.eager, defaults.eager, false);
    device.sis_keepalive = interval(decide(raw.sis_keepalive_secs, defaults.sis_keepalive_secs,
                                           k_default_sis_keepalive_secs));
    device.eager_retry = interval(
        decide(raw.eager_retry_secs, defaults.eager_retry_secs, k_default_eager_retry_secs));
    device.cold_backoff = interval(
        decide(raw.cold_backoff_secs, defaults.cold_backoff_secs, k_default_cold_backoff_secs));

    // The device's list replaces the one in defaults; the two are never merged.
    const std::vector<std::string>* names = raw.disabled_fields ? &*raw.disabled_fields
                                            : defaults.disabled_fields ? &*defaults.disabled_fields
                                                                       : nullptr;
    if (names != nullptr) {
        std::set<std::string> canonical;  // ordered by bytes, each name once
        for (const std::string& name : *names) {
            auto field = protocol::canonical_field_name(name);
            if (!field) {
                return std::unexpected(ConfigError::unknown_disabled_field(raw.id, name));
            }
            canonical.emplace(*field);
        }
        device.disabled_fields.assign(canonical.begin(), canonical.end());
    }

    device.known_hosts = raw.known_hosts ? std::move(raw.known_hosts) : defaults.known_hosts;
    return device;
}

}  // namespace

std::expected<ResolvedConfig, ConfigError> resolve_config(RawConfig raw) {
    const DeviceSettings no_defaults;
    const DeviceSettings& defaults = raw.defaults ? *raw.defaults : no_defaults;
    std::unordered_set<std::string> ids;  // devices and groups: one namespace
    ResolvedConfig resolved;
    resolved.devices.reserve(raw.devices.size());
    resolved.groups.reserve(raw.groups.size());

    for (RawDevice& raw_device : raw.devices) {
        if (!ids.insert(raw_device.id).second) {
            return std::unexpected(ConfigError::duplicate_device_id(raw_device.id));
        }
        auto device = resolve_device(raw_device, defaults);
        if (!device) {
            return std::unexpected(std::move(device.error()));
        }
        resolved.devices.push_back(std::move(*device));
    }
    // Members must name devices; a group's id in `ids` must not match.
    std::unordered_set<std::string_view> device_ids;
    for (const DeviceConfig& device : resolved.devices) {
        device_ids.insert(device.id);
    }

    for (RawGroup& raw_group : raw.groups) {
        if (!ids.insert(raw_group.id).second) {
            return std::unexpected(ConfigError::duplicate_device_id(raw_group.id));
        }
        if (raw_group.devices.empty()) {
            return std::unexpected(ConfigError::empty_group(raw_group.id));
        }
        for (const std::string& member : raw_group.devices) {
            if (!device_ids.contains(member)) {
                return std::unexpected(ConfigError::unknown_group_member(raw_group.id, member));
            }
        }
        resolved.groups.push_back(GroupConfig{std::move(raw_group.id), std::move(raw_group.devices)});
    }
    return resolved;
}

}  // namespace kestravo_core::config
