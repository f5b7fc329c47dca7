#pragma once

#include <string_view>

/// Log targets. Each is the C++ namespace of the code that emits under it; Python sees them as
/// logger names with "::" replaced by ".".
namespace kestravo_core::tracing::targets {

inline constexpr std::string_view ssh = "kestravo_core::devices::transport::ssh";
inline constexpr std::string_view controller = "kestravo_core::devices::controller";
inline constexpr std::string_view sis_keepalive = "kestravo_core::devices::sis_keepalive";
inline constexpr std::string_view register_write =
    "kestravo_core::protocol::instructions::register";

}  // namespace kestravo_core::tracing::targets
