#pragma once

#include <atomic>

namespace kestravo::python_binding {

/// Shared/exclusive access to a session that never waits: 0 free, n > 0 shared holders,
/// -1 one exclusive holder. Refusals are reported to the caller at once.
class AccessFlag {
public:
    bool try_share() noexcept {
        long seen = state_.load(std::memory_order_relaxed);
        do {
            if (seen < 0) {
                return false;
            }
        } while (!state_.compare_exchange_weak(seen, seen + 1, std::memory_order_acquire,
                                               std::memory_order_relaxed));
        return true;
    }
    void release_shared() noexcept { state_.fetch_sub(1, std::memory_order_release); }

    bool try_exclusive() noexcept {
        long expected = 0;
        return state_.compare_exchange_strong(expected, -1, std::memory_order_acquire,
                                              std::memory_order_relaxed);
    }
    void release_exclusive() noexcept { state_.store(0, std::memory_order_release); }

private:
    std::atomic<long> state_{0};
};

}  // namespace kestravo::python_binding
