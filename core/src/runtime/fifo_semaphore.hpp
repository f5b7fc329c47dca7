#pragma once

#include "runtime/waiter_queue.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include <cstddef>
#include <mutex>
#include <utility>

namespace kestravo_core::runtime {

/// Lets at most `capacity` holders in at once; the others wait for a permit in the order they
/// asked. Thread-safe; it must outlive every permit and every waiter.
///
/// A waiter waits on a timer of its own that never expires: the runtime then owns the wait like
/// any other, so a runtime that shuts down destroys it, and handing over a permit (cancelling
/// that timer) allocates nothing. Every use of a waiter's timer happens under the semaphore's
/// mutex, which is why the wait does not answer to the caller's cancellation through the timer
/// but through a handler of its own.
class FifoSemaphore {
public:
    /// One holder's place; gives it back (to the oldest waiter, if any) when destroyed.
    class Permit {
    public:
        Permit() = default;
        Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        Permit& operator=(Permit&& other) noexcept {
            if (this != &other) {
                reset();
                owner_ = std::exchange(other.owner_, nullptr);
            }
            return *this;
        }
        Permit(const Permit&) = delete;
        Permit& operator=(const Permit&) = delete;
        ~Permit() { reset(); }

        explicit operator bool() const noexcept { return owner_ != nullptr; }
        void reset() noexcept {
            if (FifoSemaphore* owner = std::exchange(owner_, nullptr)) {
                owner->release();
            }
        }

    private:
        friend class FifoSemaphore;
        explicit Permit(FifoSemaphore* owner) noexcept : owner_(owner) {}
        FifoSemaphore* owner_ = nullptr;
    };

    /// `capacity` is at least 1.
    explicit FifoSemaphore(std::size_t capacity);
    FifoSemaphore(const FifoSemaphore&) = delete;
    FifoSemaphore& operator=(const FifoSemaphore&) = delete;

    /// A permit at once while one is free and nobody waits; otherwise waits for its turn.
    /// Cancellation (any type) of the awaiting coroutine takes the waiter out of the queue and
    /// throws `std::system_error(operation_aborted)`. Await it on a strand (or a one-threaded
    /// context), as cancellation is emitted there.
    asio::awaitable<Permit> acquire();

    std::size_t capacity() const { return capacity_; }
    std::size_t in_use() const;
    std::size_t waiting() const;

private:
    struct Waiter;

    void release() noexcept;
    /// With the mutex held: hands a place to the oldest waiter, or frees it.
    void pass_on() noexcept;

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::size_t in_use_ = 0;
    WaiterQueue<Waiter> queue_;
};

}  // namespace kestravo_core::runtime
