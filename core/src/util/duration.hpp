#pragma once

#include <chrono>
#include <cstdint>

namespace kestravo_core::util {

/// Every time limit, period and backoff. Configured seconds too large for it saturate to
/// `Duration::max()`, which no instant can be added to, so they mean "no deadline".
using Duration = std::chrono::nanoseconds;

/// Whole configured seconds as a `Duration`, saturating.
inline Duration from_seconds(std::uint64_t seconds) {
    constexpr std::uint64_t k_max_seconds =
        static_cast<std::uint64_t>(Duration::max().count()) / 1'000'000'000ULL;
    if (seconds > k_max_seconds) {
        return Duration::max();
    }
    return std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

}  // namespace kestravo_core::util
