#pragma once

#include <cstdint>
#include <ostream>
#include <string>

namespace kestravo_core::config {

/// Every configuration failure. The first three come from loading a file, the rest from
/// `resolve_config`. The message is the whole error: the Python surface raises it as is.
struct ConfigError {
    enum class Kind : std::uint8_t {
        io,                      // the I/O error text
        parse,                   // the reader's error text
        unsupported_extension,   // the file's extension
        duplicate_device_id,     // the repeated id
        missing_field,           // device id, key name
        unknown_disabled_field,  // device id, name as written
        empty_group,             // group id
        unknown_group_member,    // group id, member id as written
        password_sources,        // where ("device `x`" or "[defaults]"): more than one source
        password_unavailable,    // device id, why its password cannot be had
    };

    Kind kind;
    std::string first;
    std::string second;

    static ConfigError io(std::string text) { return {Kind::io, std::move(text), {}}; }
    static ConfigError parse(std::string text) { return {Kind::parse, std::move(text), {}}; }
    static ConfigError unsupported_extension(std::string extension) {
        return {Kind::unsupported_extension, std::move(extension), {}};
    }
    static ConfigError duplicate_device_id(std::string id) {
        return {Kind::duplicate_device_id, std::move(id), {}};
    }
    static ConfigError missing_field(std::string device, std::string key) {
        return {Kind::missing_field, std::move(device), std::move(key)};
    }
    static ConfigError unknown_disabled_field(std::string device, std::string name) {
        return {Kind::unknown_disabled_field, std::move(device), std::move(name)};
    }
    static ConfigError empty_group(std::string group) {
        return {Kind::empty_group, std::move(group), {}};
    }
    static ConfigError unknown_group_member(std::string group, std::string member) {
        return {Kind::unknown_group_member, std::move(group), std::move(member)};
    }

    static ConfigError password_sources(std::string where) {
        return {Kind::password_sources, std::move(where), {}};
    }
    static ConfigError password_unavailable(std::string device, std::string why) {
        return {Kind::password_unavailable, std::move(device), std::move(why)};
    }

    std::string message() const;

    friend bool operator==(const ConfigError&, const ConfigError&) = default;
};

std::ostream& operator<<(std::ostream& out, const ConfigError& error);

}  // namespace kestravo_core::config
