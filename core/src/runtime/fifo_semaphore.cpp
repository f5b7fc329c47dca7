/*
 * Counting semaphore for coroutines that grants permits in request order. acquire takes a free
 * permit at once only when nobody is queued; otherwise it parks a Waiter in its own frame on a
 * timer wait, which pass_on or cancellation wakes by cancelling the timer. The granted flag, set
 * under mutex_, tells the woken coroutine whether it got a permit or must throw operation_aborted.
 */
#include "runtime/fifo_semaphore.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <cassert>
#include <system_error>

namespace kestravo_core::runtime {

/// One queued request. Lives in the waiting coroutine's frame; a frame destroyed unresumed
/// (its runtime shut down) leaves the queue, or passes on a permit it was handed.
struct FifoSemaphore::Waiter : WaiterLink {
    Waiter(FifoSemaphore& semaphore, const asio::any_io_executor& executor)
        : owner(semaphore), timer(executor, asio::steady_timer::time_point::max()) {}
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;
    ~Waiter() {
        std::lock_guard lock(owner.mutex_);
        if (queued) {
            owner.queue_.remove(this);
        } else if (granted && !taken) {
            // A permit granted to a frame that never resumed to claim it moves on to the next
            // waiter, or back to the pool.
            owner.pass_on();
        }
    }

    FifoSemaphore& owner;
    asio::steady_timer timer;
    bool granted = false;
    bool taken = false;
};

// With capacity zero every acquire would stay queued forever.
FifoSemaphore::FifoSemaphore(std::size_t capacity) : capacity_(capacity) { assert(capacity >= 1); }

std::size_t FifoSemaphore::in_use() const {
    std::lock_guard lock(mutex_);
    return in_use_;
}

std::size_t FifoSemaphore::waiting() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

asio::awaitable<FifoSemaphore::Permit> FifoSemaphore::acquire() {
    bool free_now = false;
    {
        std::lock_guard lock(mutex_);
        // Checking the queue as well keeps a newcomer from taking a permit ahead of anyone already
        // waiting.
        if (queue_.empty() && in_use_ < capacity_) {
            ++in_use_;
            free_now = true;
        }
    }
    if (free_now) {
        co_return Permit(this);
    }

    Waiter waiter(*this, co_await asio::this_coro::executor);
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    // Cancellation requested before queuing ends the call here, with no permit counted.
    if (state.cancelled() != asio::cancellation_type::none) {
        throw std::system_error(asio::error::operation_aborted, "cancelled");
    }
    asio::cancellation_slot slot = state.slot();
    if (slot.is_connected()) {
        // Runs under mutex_, so it cannot race pass_on: a still-queued waiter leaves and is woken
        // with granted false; one already popped keeps its grant.
        slot.assign([this, &waiter](asio::cancellation_type type) {
            if (type == asio::cancellation_type::none) {
                return;
            }
            std::lock_guard lock(mutex_);
            if (waiter.queued) {
                queue_.remove(&waiter);
                waiter.timer.cancel();
            }
        });
    }
    constexpr auto k_as_tuple = asio::experimental::as_tuple(asio::use_awaitable);
    co_await asio::async_initiate<decltype(k_as_tuple), void(std::error_code)>(
        [this, &waiter](auto handler) {
            std::lock_guard lock(mutex_);
            if (queue_.empty() && in_use_ < capacity_) {
                // A permit came free since the first look.
                ++in_use_;
                waiter.granted = true;
                // Expiry at the minimum time makes the wait below complete at once, through the
                // same path as a queued grant.
                waiter.timer.expires_at(asio::steady_timer::time_point::min());
            } else {
                queue_.push_back(&waiter);
            }
            // Not bound to the caller's cancellation: the handler above cancels under the mutex.
            waiter.timer.async_wait(
                asio::bind_cancellation_slot(asio::cancellation_slot(), std::move(handler)));
        },
        k_as_tuple);
    if (slot.is_connected()) {
        slot.clear();
    }
    {
        std::lock_guard lock(mutex_);
        // granted is written by other threads under mutex_, so it is read under it; taken tells
        // the destructor the permit was claimed here.
        waiter.taken = waiter.granted;
    }
    if (!waiter.taken) {
        throw std::system_error(asio::error::operation_aborted, "cancelled");
    }
    co_return Permit(this);
}

void FifoSemaphore::release() noexcept {
    std::lock_guard lock(mutex_);
    pass_on();
}

// Callers hold mutex_, as both release and the Waiter destructor do.
void FifoSemaphore::pass_on() noexcept {
    // The place goes straight to the oldest waiter, so a newcomer never overtakes the queue.
    Waiter* next = queue_.pop_front();
    if (next == nullptr) {
        // Nobody waits, so the permit returns to the pool; otherwise the count stays as it is,
        // because the permit moves to the waiter.
        --in_use_;
        return;
    }
    next->granted = true;
    next->timer.cancel();
}

}  // namespace kestravo_core::runtime
