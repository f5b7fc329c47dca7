#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace kestravo_core::runtime {

using Clock = std::chrono::steady_clock;
/// Every time limit, period and backoff. Configured seconds too large for it saturate to
/// `Duration::max()`, which no instant can be added to, so they mean "no deadline".
using Duration = std::chrono::nanoseconds;

/// `now + limit`, or nothing when the sum leaves the clock's range.
inline std::optional<Clock::time_point> checked_add(Clock::time_point now, Duration limit) {
    if (limit > Clock::time_point::max() - now) {
        return std::nullopt;
    }
    return now + limit;
}

/// The instant `limit` from now, or nothing (no deadline) when it lies beyond the clock's range.
inline std::optional<Clock::time_point> deadline_after(Duration limit) {
    return checked_add(Clock::now(), limit);
}

/// Time left from `now` until `until`, never negative.
inline Duration time_left(Clock::time_point until, Clock::time_point now) {
    return until > now ? std::chrono::duration_cast<Duration>(until - now) : Duration::zero();
}

/// Whole configured seconds as a `Duration`, saturating.
inline Duration from_seconds(std::uint64_t seconds) {
    constexpr std::uint64_t k_max_seconds =
        static_cast<std::uint64_t>(Duration::max().count()) / 1'000'000'000ULL;
    if (seconds > k_max_seconds) {
        return Duration::max();
    }
    return std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

}  // namespace kestravo_core::runtime
