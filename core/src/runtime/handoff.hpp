#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace kestravo_core::runtime {

/// One value handed from one thread to another that blocks until it comes: how a calling
/// thread waits for what the runtime (or a lock's releaser) gives it. Lives on the waiting
/// thread's stack and allocates nothing.
template <class T>
class Handoff {
public:
    /// Hands the value over; at most once. Notifies under the mutex, so the waiter (and this
    /// object with it) cannot be gone before the notification is made.
    void put(T value) noexcept(std::is_nothrow_move_constructible_v<T>) {
        const std::lock_guard lock(mutex_);
        value_.emplace(std::move(value));
        ready_.notify_one();
    }

    /// Blocks until the value has been handed over, and takes it.
    T take() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return value_.has_value(); });
        return std::move(*value_);
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::optional<T> value_;
};

}  // namespace kestravo_core::runtime
