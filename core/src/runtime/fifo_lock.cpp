#include "runtime/fifo_lock.hpp"

#include <cassert>
#include <condition_variable>

namespace kestravo_core::runtime {

FifoLock::~FifoLock() {
    // Waiters keep their lock's owner alive, so none can be queued here.
    assert(queue_.empty());
}

std::optional<FifoLock::Guard> FifoLock::try_lock() {
    std::lock_guard lock(mutex_);
    if (locked_) {
        return std::nullopt;
    }
    locked_ = true;
    return Guard(this);
}

FifoLock::Guard FifoLock::lock_blocking() {
    if (auto guard = try_lock()) {
        return std::move(*guard);
    }
    // Told under its own mutex, so the waiter (on this stack) outlives the notification.
    struct Blocked final : Waiter {
        std::mutex mutex;
        std::condition_variable granted_cv;
        std::optional<Guard> guard;
        void complete(std::error_code, Guard granted) noexcept override {
            std::lock_guard lock(mutex);
            guard.emplace(std::move(granted));
            granted_cv.notify_one();
        }
    } blocked;
    enqueue(&blocked);
    std::unique_lock lock(blocked.mutex);
    blocked.granted_cv.wait(lock, [&] { return blocked.guard.has_value(); });
    return std::move(*blocked.guard);
}

std::size_t FifoLock::waiting() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

void FifoLock::enqueue(Waiter* waiter) {
    {
        std::lock_guard lock(mutex_);
        if (locked_) {
            queue_.push_back(waiter);
            return;
        }
        locked_ = true;
    }
    waiter->complete({}, Guard(this));
}

bool FifoLock::cancel(Waiter* waiter) {
    std::lock_guard lock(mutex_);
    if (!waiter->queued) {
        return false;
    }
    queue_.remove(waiter);
    return true;
}

void FifoLock::release() noexcept {
    Waiter* next = nullptr;
    {
        std::lock_guard lock(mutex_);
        // The lock passes straight to the oldest waiter and never counts as free meanwhile.
        next = queue_.pop_front();
        if (next == nullptr) {
            locked_ = false;
            return;
        }
    }
    next->complete({}, Guard(this));
}

}  // namespace kestravo_core::runtime
