#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>

namespace kestravo_core::util {

/// When allocation-heavy work (`HeapChurnScope`) should give the heap's free pages back.
///
/// A trim is due when the last piece of work in flight ends, but at most once per
/// `k_min_interval`, so that a device that keeps failing to connect does not make every
/// attempt pay for one. An end that comes sooner owes a trim instead, due once the interval
/// has passed since the last: one caller claims it and asks again at that time. Thread-safe.
class HeapTrimPolicy {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration k_min_interval = std::chrono::seconds(1);

    void begin() noexcept;
    /// One piece of work ended at `now`: true when the heap is to be trimmed now.
    bool end(Clock::time_point now) noexcept;

    /// The time an owed trim is due, to one caller at a time; nothing when no trim is owed or
    /// another caller has claimed it.
    std::optional<Clock::time_point> claim_owed() noexcept;
    /// The claimed trim's time came (`now`): true when the heap is to be trimmed now. Not when
    /// work is in flight again (its end decides anew) or a trim happened meanwhile.
    bool claimed_due(Clock::time_point now) noexcept;
    /// The claim was given up unrun: the trim is owed again, for the next caller to claim.
    void unclaim() noexcept;

private:
    /// With the mutex held.
    bool trim_or_owe(Clock::time_point now) noexcept;

    std::mutex mutex_;
    std::size_t in_flight_ = 0;
    std::optional<Clock::time_point> last_trim_;
    bool owed_ = false;
    bool claimed_ = false;
};

}  // namespace kestravo_core::util
