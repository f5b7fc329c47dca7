/*
 * Turns a configuration error's kind and its two text fields into the one message that is shown
 * for it, and streams that same text. Each kind reads `first`, and a few also read `second`; names
 * are wrapped in backticks.
 */
#include "config/config_error.hpp"

namespace kestravo_core::config {

std::string ConfigError::message() const {
    auto ticked = [](const std::string& text) { return "`" + text + "`"; };
    switch (kind) {
        case Kind::io: return "reading devices file: " + first;
        case Kind::parse: return "parsing devices file: " + first;
        case Kind::unsupported_extension:
            return "unsupported config file extension " + ticked(first);
        case Kind::duplicate_device_id: return "duplicate device id " + ticked(first);
        case Kind::missing_field:
            // For example, device "cam1" missing key "host" gives: device `cam1` is missing `host`
            // (set it on the device or in [defaults]).
            return "device " + ticked(first) + " is missing " + ticked(second) +
                   " (set it on the device or in [defaults])";
        case Kind::unknown_disabled_field:
            return "device " + ticked(first) + " disables " + ticked(second) +
                   ", which is not a field this server can query or write (see `GET /v1/reads` and "
                   "`GET /v1/writes` for the accepted names)";
        case Kind::empty_group: return "group " + ticked(first) + " has no member devices";
        case Kind::unknown_group_member:
            return "group " + ticked(first) + " names unknown device " + ticked(second) +
                   " (no matching [[device]])";
        case Kind::password_sources:
            // `first` is left without backticks because it already holds its own wording, such as
            // "device `x`" or "[defaults]".
            return first +
                   " sets more than one of `password`, `password_env` and `password_file`; keep "
                   "one";
        case Kind::password_unavailable: return "device " + ticked(first) + ": " + second;
    }
    // Reached only when `kind` holds a value outside the named kinds, since each named kind
    // returns inside the switch; the message is then empty.
    return {};
}

std::ostream& operator<<(std::ostream& out, const ConfigError& error) {
    return out << error.message();
}

}  // namespace kestravo_core::config
