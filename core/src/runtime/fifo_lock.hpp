#pragma once

#include "runtime/deadline.hpp"
#include "runtime/waiter_queue.hpp"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/basic_waitable_timer.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/system_executor.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/wait_traits.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

namespace kestravo_core::runtime {

/// A mutual-exclusion lock that grants waiters in the order they asked, whatever kind they are:
/// a blocked thread (`lock_blocking`), a coroutine (`lock`, `async_lock`) or a caller's own
/// `Waiter` (`queue`).
///
/// Taking a free lock costs one uncontended mutex (no system call). Release hands the lock
/// straight to the oldest waiter, so a newcomer can never overtake the queue; it never
/// allocates, so it cannot fail in the destructors that release (a waiter makes whatever its
/// wake-up needs when it is queued). A coroutine
/// waiter whose operation is cancelled while it is queued leaves the queue and completes with
/// `operation_aborted`; a grant that can no longer be delivered (its handler is destroyed
/// unrun) releases the lock again. Thread-safe; the lock must outlive every guard and every
/// queued waiter.
class FifoLock {
public:
    /// Ownership of the lock; releases it when destroyed or moved from.
    class Guard {
    public:
        Guard() = default;
        Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                reset();
                lock_ = std::exchange(other.lock_, nullptr);
            }
            return *this;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { reset(); }

        bool owns_lock() const noexcept { return lock_ != nullptr; }
        explicit operator bool() const noexcept { return owns_lock(); }
        void reset() noexcept {
            if (FifoLock* lock = std::exchange(lock_, nullptr)) {
                lock->release();
            }
        }

    private:
        friend class FifoLock;
        explicit Guard(FifoLock* lock) noexcept : lock_(lock) {}
        FifoLock* lock_ = nullptr;
    };

    FifoLock() = default;
    FifoLock(const FifoLock&) = delete;
    FifoLock& operator=(const FifoLock&) = delete;
    ~FifoLock();

    /// The lock at once when it is free and nobody waits; nothing otherwise.
    std::optional<Guard> try_lock();

    /// Waits for the lock; completes with `void(std::error_code, Guard)`. Cancellation (any
    /// type) removes a queued waiter, which then completes with `operation_aborted` and an empty
    /// guard.
    template <class CompletionToken>
    auto async_lock(CompletionToken&& token) {
        return asio::async_initiate<CompletionToken, void(std::error_code, Guard)>(
            [this](auto handler) { initiate(std::move(handler)); }, token);
    }

    /// The coroutine form: no suspension when the lock is free; throws
    /// `std::system_error(operation_aborted)` when cancelled in the queue.
    asio::awaitable<Guard> lock() {
        if (auto guard = try_lock()) {
            co_return std::move(*guard);
        }
        co_return co_await async_lock(asio::use_awaitable);
    }

    /// Blocks the calling thread until the lock is granted. Never call it from a thread the
    /// current holder may need to finish (a runtime worker).
    Guard lock_blocking();

    /// One queued request.
    struct Waiter : WaiterLink {
        virtual ~Waiter() = default;
        /// Called with the lock's mutex released, on the thread that grants the lock (the one
        /// that releases it, or the one that queues the waiter when the lock is free);
        /// `granted` owns the lock. It runs inside `release`, which destructors call, so it
        /// must not fail: whatever it needs (memory above all) is made when it is queued.
        virtual void complete(std::error_code ec, Guard granted) noexcept = 0;
    };

    /// Queues `waiter`, or grants it at once when the lock is free. The waiter must live until
    /// it is completed; it cannot be withdrawn.
    void queue(Waiter& waiter) { enqueue(&waiter); }

    /// Number of queued waiters (for tests and diagnostics).
    std::size_t waiting() const;

private:
    template <class Handler>
    struct WaiterFor;

    template <class Handler>
    void initiate(Handler handler);

    void enqueue(Waiter* waiter);
    /// Removes a queued waiter; false when it was granted already.
    bool cancel(Waiter* waiter);
    void release() noexcept;

    mutable std::mutex mutex_;
    bool locked_ = false;
    WaiterQueue<Waiter> queue_;
};

template <class Handler>
struct FifoLock::WaiterFor final : FifoLock::Waiter,
                                   std::enable_shared_from_this<FifoLock::WaiterFor<Handler>> {
    using Executor = asio::associated_executor_t<Handler, asio::any_io_executor>;
    using Slot = asio::associated_cancellation_slot_t<Handler>;

    WaiterFor(FifoLock* owner, Handler&& h, const Executor& executor)
        : lock(owner),
          handler(std::move(h)),
          slot(asio::get_associated_cancellation_slot(handler)),
          wake(executor, Clock::time_point::max()) {}

    ~WaiterFor() override {
        if (!completed) {
            // Destroyed unrun (its executor shut down) while still queued: leave the queue.
            // The handler, and whatever keeps the lock alive through it, still exists here.
            // A completed waiter must not touch the lock: it may be gone by now.
            lock->cancel(this);
        }
        // The slot's handler points at this waiter; detach it before anything goes.
        if (slot.is_connected()) {
            slot.clear();
        }
    }

    /// Arms the wake-up: the timer's wait, allocated now, is what a grant completes, so
    /// granting allocates nothing.
    void arm() {
        wake.async_wait(asio::bind_executor(
            wake.get_executor(),
            [self = this->shared_from_this()](std::error_code) { self->deliver(); }));
    }

    /// Runs on the releasing (or cancelling) thread: keeps the outcome and fires the timer.
    /// The wait's handler may run, and drop its reference, before `cancel` returns, so this
    /// thread holds one of its own meanwhile (a count, not an allocation).
    void complete(std::error_code ec, Guard granted) noexcept override {
        std::shared_ptr<WaiterFor> keep = this->shared_from_this();
        completed = true;
        outcome_ec = ec;
        guard = std::move(granted);
        wake.cancel();
    }

    /// Runs on the waiter's own executor, where its cancellation slot lives.
    void deliver() {
        if (slot.is_connected()) {
            slot.clear();
        }
        // The handler may end its coroutine, and the cancellation state the slot points into
        // with it, before this waiter goes: the destructor must not touch the slot again.
        slot = Slot();
        Handler h = std::move(handler);
        std::move(h)(outcome_ec, std::move(guard));
    }

    FifoLock* lock;
    Handler handler;
    Slot slot;
    asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, Executor> wake;
    std::error_code outcome_ec;
    Guard guard;
    bool completed = false;
};

template <class Handler>
void FifoLock::initiate(Handler handler) {
    // A handler without an executor of its own completes on the system executor.
    auto executor =
        asio::get_associated_executor(handler, asio::any_io_executor(asio::system_executor()));
    auto waiter = std::make_shared<WaiterFor<Handler>>(this, std::move(handler), executor);
    waiter->arm();
    if (waiter->slot.is_connected()) {
        WaiterFor<Handler>* raw = waiter.get();
        waiter->slot.assign([this, raw](asio::cancellation_type type) {
            if (type != asio::cancellation_type::none && cancel(raw)) {
                raw->complete(asio::error::operation_aborted, Guard{});
            }
        });
    }
    // From here the armed timer's wait owns the waiter.
    enqueue(waiter.get());
}

}  // namespace kestravo_core::runtime
