#pragma once

#include <array>
#include <cstddef>
#include <string_view>

/// Log targets. Each is the C++ namespace of the code that emits under it; Python sees them as
/// logger names with "::" replaced by ".".
namespace kestravo_core::tracing::targets {

inline constexpr std::string_view ssh = "kestravo_core::devices::transport::ssh";
inline constexpr std::string_view controller = "kestravo_core::devices::controller";
inline constexpr std::string_view sis_keepalive = "kestravo_core::devices::sis_keepalive";
inline constexpr std::string_view register_write =
    "kestravo_core::protocol::instructions::register";
inline constexpr std::string_view auto_disabled = "kestravo_core::devices::auto_disabled";

/// Every target above, so that a sink can keep its state per target in a fixed array.
inline constexpr std::array<std::string_view, 5> all = {ssh, controller, sis_keepalive,
                                                        register_write, auto_disabled};

/// Where `target` stands in `all`; `all.size()` for a target that is not ours.
constexpr std::size_t index_of(std::string_view target) noexcept {
    std::size_t index = 0;
    while (index < all.size() && all[index] != target) {
        ++index;
    }
    return index;
}

}  // namespace kestravo_core::tracing::targets
