#pragma once

#include <chrono>
#include <string>

namespace kestravo_core::util {

/// Writes a duration as a decimal number followed by the largest of s, ms, µs, ns in which its
/// whole part is at least 1 (ns for zero), with every significant fractional digit and no
/// trailing zeros: 3s, 1.5s, 29.9988s, 250ms, 12µs, 0ns.
std::string duration_notation(std::chrono::nanoseconds duration);

}  // namespace kestravo_core::util
