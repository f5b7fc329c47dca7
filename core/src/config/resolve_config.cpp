#include "config/resolve_config.hpp"

#include "config/password_source.hpp"
#include "protocol/catalogue.hpp"
#include "util/duration.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>

namespace kestravo_core::config {
namespace {

// Device, else defaults; each key on its own. Neither: the `DeviceConfig` keeps its built-in
// value.
template <class T>
const std::optional<T>& chosen(const std::optional<T>& own, const std::optional<T>& fallback) {
    return own ? own : fallback;
}

// A key without a built-in value: the device's own, else a copy of the one in defaults (each
// device owns its copy; for the password, a zeroing one).
template <class T>
std::optional<T> taken(std::optional<T>& own, const std::optional<T>& fallback) {
    return own ? std::move(own) : fallback;
}

void set_limit(util::Duration& limit, const std::optional<std::uint64_t>& seconds) {
    if (seconds) {
        limit = util::from_seconds(*seconds);
    }
}

// For the optional intervals 0 means off.
void set_interval(std::optional<util::Duration>& interval,
                  const std::optional<std::uint64_t>& seconds) {
    if (seconds) {
        interval = *seconds == 0 ? std::nullopt
                                 : std::optional<util::Duration>(util::from_seconds(*seconds));
    }
}

// A relative path taken from `folder`; an absolute one, or any path without a folder, as is.
std::string from_folder(std::string path, const std::string& folder) {
    if (folder.empty() || path.empty() || path.front() == '/') {
        return path;
    }
    return folder.back() == '/' ? folder + path : folder + "/" + path;
}

// How many of the three password keys a record sets: more than one is a mistake, whichever
// would win.
int password_sources(const DeviceSettings& settings) {
    return int(settings.password.has_value()) + int(settings.password_env.has_value()) +
           int(settings.password_file.has_value());
}

// The password from the first record that has a source (the device's, then defaults'), or
// nothing when neither has one.
std::expected<std::optional<util::SecretText>, ConfigError> resolve_password(
    RawDevice& raw, const DeviceSettings& defaults, const std::string& folder) {
    if (password_sources(raw) > 1) {
        return std::unexpected(ConfigError::password_sources("device `" + raw.id + "`"));
    }
    const bool own = password_sources(raw) == 1;
    if (own && raw.password) {
        return std::move(raw.password);
    }
    const DeviceSettings& source = own ? raw : defaults;
    std::expected<util::SecretText, std::string> password;
    if (source.password_env) {
        password = password_from_env(*source.password_env);
    } else if (source.password_file) {
        password = password_from_file(from_folder(*source.password_file, folder));
    } else if (source.password) {
        return std::optional<util::SecretText>(*source.password);  // each device owns its copy
    } else {
        return std::optional<util::SecretText>();
    }
    if (!password) {
        return std::unexpected(ConfigError::password_unavailable(raw.id, password.error()));
    }
    return std::optional<util::SecretText>(std::move(*password));
}

std::expected<DeviceConfig, ConfigError> resolve_device(RawDevice& raw,
                                                        const DeviceSettings& defaults,
                                                        const std::string& folder) {
    DeviceConfig device;
    device.id = raw.id;

    auto username = taken(raw.username, defaults.username);
    if (!username) {
        return std::unexpected(ConfigError::missing_field(raw.id, "username"));
    }
    device.username = std::move(*username);
    device.host = std::move(raw.host);
    device.port = chosen(raw.port, defaults.port).value_or(device.port);
    auto password = resolve_password(raw, defaults, folder);
    if (!password) {
        return std::unexpected(std::move(password.error()));
    }
    if (!*password) {
        return std::unexpected(ConfigError::missing_field(raw.id, "password"));
    }
    device.password = std::move(**password);

    set_limit(device.connect, chosen(raw.connect_secs, defaults.connect_secs));
    set_limit(device.exchange, chosen(raw.exchange_secs, defaults.exchange_secs));
    device.eager = chosen(raw.eager, defaults.eager).value_or(device.eager);
    set_interval(device.sis_keepalive, chosen(raw.sis_keepalive_secs, defaults.sis_keepalive_secs));
    set_interval(device.eager_retry, chosen(raw.eager_retry_secs, defaults.eager_retry_secs));
    set_interval(device.cold_backoff, chosen(raw.cold_backoff_secs, defaults.cold_backoff_secs));

    // The device's list replaces the one in defaults; the two are never merged.
    if (const auto& names = chosen(raw.disabled_fields, defaults.disabled_fields)) {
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

    if (auto known_hosts = taken(raw.known_hosts, defaults.known_hosts)) {
        device.known_hosts = from_folder(std::move(*known_hosts), folder);
    }
    device.auto_disable_after =
        chosen(raw.auto_disable_after, defaults.auto_disable_after).value_or(0);
    set_interval(device.self_heal, chosen(raw.self_heal_secs, defaults.self_heal_secs));
    return device;
}

}  // namespace

std::expected<ResolvedConfig, ConfigError> resolve_config(RawConfig raw,
                                                          const std::string& relative_to) {
    const DeviceSettings no_defaults;
    const DeviceSettings& defaults = raw.defaults ? *raw.defaults : no_defaults;
    if (password_sources(defaults) > 1) {
        return std::unexpected(ConfigError::password_sources("[defaults]"));
    }
    std::unordered_set<std::string> ids;  // devices and groups: one namespace
    ResolvedConfig resolved;
    resolved.devices.reserve(raw.devices.size());
    resolved.groups.reserve(raw.groups.size());

    for (RawDevice& raw_device : raw.devices) {
        if (!ids.insert(raw_device.id).second) {
            return std::unexpected(ConfigError::duplicate_device_id(raw_device.id));
        }
        auto device = resolve_device(raw_device, defaults, relative_to);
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
        resolved.groups.push_back(
            GroupConfig{std::move(raw_group.id), std::move(raw_group.devices)});
    }
    return resolved;
}

}  // namespace kestravo_core::config
