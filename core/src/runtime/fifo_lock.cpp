/*
 * Grant logic of the FIFO lock: mutex_ guards the locked flag and the waiter queue, and each grant
 * runs a waiter's complete only after that mutex is released. While anyone is queued the flag
 * stays set, so release passes ownership directly and try_lock cannot jump the queue.
 */
#include "runtime/fifo_lock.hpp"

#include "runtime/handoff.hpp"

#include <cassert>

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
    // The waiter lives on this thread's stack; its complete hands the granted guard to grant, and
    // take returns it here.
    struct Blocked final : Waiter {
        Handoff<Guard> grant;
        void complete(std::error_code, Guard granted) noexcept override {
            grant.put(std::move(granted));
        }
    } blocked;
    enqueue(&blocked);
    return blocked.grant.take();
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
    // Granted outside the mutex, as Waiter::complete requires, so complete can call back into the
    // lock without deadlocking on the non-recursive mutex.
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
    // The new Guard carries ownership straight to next; locked_ was never cleared in between.
    next->complete({}, Guard(this));
}

}  // namespace kestravo_core::runtime
