#pragma once

#include "util/duration.hpp"

#include <chrono>
#include <optional>

namespace kestravo_core::runtime {

using Clock = std::chrono::steady_clock;

/// `now + limit`, or nothing when the sum leaves the clock's range.
inline std::optional<Clock::time_point> checked_add(Clock::time_point now, util::Duration limit) {
    if (limit > Clock::time_point::max() - now) {
        return std::nullopt;
    }
    return now + limit;
}

/// The instant `limit` from now, or nothing (no deadline) when it lies beyond the clock's range.
inline std::optional<Clock::time_point> deadline_after(util::Duration limit) {
    return checked_add(Clock::now(), limit);
}

/// Time left from `now` until `until`, never negative.
inline util::Duration time_left(Clock::time_point until, Clock::time_point now) {
    return until > now ? std::chrono::duration_cast<util::Duration>(until - now)
                       : util::Duration::zero();
}

}  // namespace kestravo_core::runtime
