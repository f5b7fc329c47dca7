/*
 * Keeps the in-flight count, last trim time and owed and claimed flags under one mutex, and
 * decides at each end or claimed wake-up whether to trim now.
 */
#include "util/heap_trim_policy.hpp"

namespace kestravo_core::util {

void HeapTrimPolicy::begin() noexcept {
    const std::lock_guard lock(mutex_);
    ++in_flight_;
}

bool HeapTrimPolicy::end(Clock::time_point now) noexcept {
    const std::lock_guard lock(mutex_);
    --in_flight_;
    return in_flight_ == 0 && trim_or_owe(now);
}

std::optional<HeapTrimPolicy::Clock::time_point> HeapTrimPolicy::claim_owed() noexcept {
    const std::lock_guard lock(mutex_);
    if (!owed_ || claimed_) {
        return std::nullopt;
    }
    claimed_ = true;
    // A trim is owed only after one happened.
    return *last_trim_ + k_min_interval;
}

bool HeapTrimPolicy::claimed_due(Clock::time_point now) noexcept {
    const std::lock_guard lock(mutex_);
    claimed_ = false;
    // A trim that ran meanwhile has cleared owed_; work in flight leaves owed_ set for its end to
    // settle.
    return owed_ && in_flight_ == 0 && trim_or_owe(now);
}

void HeapTrimPolicy::unclaim() noexcept {
    const std::lock_guard lock(mutex_);
    claimed_ = false;
}

bool HeapTrimPolicy::trim_or_owe(Clock::time_point now) noexcept {
    // With the last trim at 10.0s, an end at 10.4s owes a trim due at 11.0s; a check at 11.0s is
    // no longer under the interval, so it trims.
    if (last_trim_ && now - *last_trim_ < k_min_interval) {
        owed_ = true;
        return false;
    }
    last_trim_ = now;
    owed_ = false;
    return true;
}

}  // namespace kestravo_core::util
