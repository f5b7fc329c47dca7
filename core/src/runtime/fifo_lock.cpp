#include "runtime/fifo_lock.hpp"

#include <cassert>
#include <condition_variable>

namespace kestravo_core::runtime {

FifoLock::~FifoLock() {
    // Waiters keep their lock's owner alive, so none can be queued here.
    assert(head_ == nullptr);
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
    return waiting_;
}

void FifoLock::enqueue(Waiter* waiter) {
    {
        std::lock_guard lock(mutex_);
        if (locked_) {
            waiter->queued = true;
            waiter->prev = tail_;
            waiter->next = nullptr;
            (tail_ != nullptr ? tail_->next : head_) = waiter;
            tail_ = waiter;
            ++waiting_;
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
    (waiter->prev != nullptr ? waiter->prev->next : head_) = waiter->next;
    (waiter->next != nullptr ? waiter->next->prev : tail_) = waiter->prev;
    waiter->queued = false;
    --waiting_;
    return true;
}

void FifoLock::release() noexcept {
    Waiter* next = nullptr;
    {
        std::lock_guard lock(mutex_);
        next = head_;
        if (next == nullptr) {
            locked_ = false;
            return;
        }
        // The lock passes straight to the oldest waiter and never counts as free meanwhile.
        head_ = next->next;
        (head_ != nullptr ? head_->prev : tail_) = nullptr;
        next->queued = false;
        --waiting_;
    }
    next->complete({}, Guard(this));
}

}  // namespace kestravo_core::runtime
