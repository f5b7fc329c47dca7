#pragma once

#include <cstdint>

namespace kestravo_core::tracing {

/// Severity of a record. Larger values are more verbose.
enum class Level : std::uint8_t {
    Error = 1,
    Warn = 2,
    Info = 3,
    Debug = 4,
    Trace = 5,
};

}  // namespace kestravo_core::tracing
