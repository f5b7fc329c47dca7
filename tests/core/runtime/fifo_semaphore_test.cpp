#include "runtime/fifo_semaphore.hpp"

#include "runtime/race_deadline.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace kestravo_core::runtime {
namespace {

using namespace std::chrono_literals;
using Permit = FifoSemaphore::Permit;

/// Runs what is ready until nothing is (waiters never expire, so `run` would not return).
void settle(asio::io_context& io) {
    do {
        io.restart();
    } while (io.poll() != 0);
}

/// One waiter's story: whether it got a permit (kept here) or failed, and how.
struct Taker {
    std::optional<Permit> permit;
    std::exception_ptr failure;
    bool done = false;
    asio::cancellation_signal cancel;
};

void take(asio::io_context& io, FifoSemaphore& semaphore, Taker& taker) {
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { taker.permit.emplace(co_await semaphore.acquire()); },
        asio::bind_cancellation_slot(taker.cancel.slot(), [&taker](std::exception_ptr failure) {
            taker.failure = failure;
            taker.done = true;
        }));
}

/// Every taker asks, in order, and each goes as far as it can.
void queue_up(asio::io_context& io, FifoSemaphore& semaphore, std::vector<Taker>& takers) {
    for (auto& taker : takers) {
        take(io, semaphore, taker);
    }
    settle(io);
}

bool aborted(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::system_error& error) {
        return error.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

TEST(FifoSemaphore, GrantsUpToItsCapacityThenInArrivalOrder) {
    asio::io_context io;
    FifoSemaphore semaphore(2);
    std::vector<Taker> takers(6);
    queue_up(io, semaphore, takers);
    EXPECT_EQ(semaphore.in_use(), 2U);
    EXPECT_EQ(semaphore.waiting(), 4U);
    for (std::size_t i = 0; i < takers.size(); ++i) {
        SCOPED_TRACE(i);
        // Exactly the two oldest hold a permit at any time.
        for (std::size_t j = 0; j < takers.size(); ++j) {
            EXPECT_EQ(takers[j].permit.has_value() && *takers[j].permit, j >= i && j < i + 2);
        }
        takers[i].permit->reset();
        settle(io);
    }
    EXPECT_EQ(semaphore.in_use(), 0U);
    EXPECT_EQ(semaphore.waiting(), 0U);
}

TEST(FifoSemaphore, CancelledWaiterLeavesTheQueueAndTheOthersKeepTheirOrder) {
    asio::io_context io;
    FifoSemaphore semaphore(1);
    std::vector<Taker> takers(4);
    queue_up(io, semaphore, takers);
    ASSERT_TRUE(takers[0].permit);
    takers[2].cancel.emit(asio::cancellation_type::terminal);
    settle(io);
    EXPECT_TRUE(takers[2].done);
    EXPECT_TRUE(aborted(takers[2].failure));
    EXPECT_EQ(semaphore.waiting(), 2U);

    for (std::size_t holder : {0U, 1U, 3U}) {
        ASSERT_TRUE(takers[holder].permit) << holder;
        takers[holder].permit->reset();
        settle(io);
    }
    EXPECT_FALSE(takers[2].permit);
    EXPECT_EQ(semaphore.in_use(), 0U);
}

// Once a released permit has been handed over, a cancellation that comes before the waiter
// ran does not take it back: the waiter holds it, and gives it up like any holder.
TEST(FifoSemaphore, PermitHandedOverStandsAgainstALateCancellation) {
    asio::io_context io;
    FifoSemaphore semaphore(1);
    Taker first;
    Taker second;
    take(io, semaphore, first);
    take(io, semaphore, second);
    settle(io);
    first.permit->reset();
    second.cancel.emit(asio::cancellation_type::terminal);
    settle(io);
    ASSERT_TRUE(second.permit);
    EXPECT_FALSE(second.failure);
    EXPECT_EQ(semaphore.in_use(), 1U);
    second.permit->reset();
    EXPECT_EQ(semaphore.in_use(), 0U);
}

// A runtime that shuts down destroys its waiters unresumed: they leave the queue, and a permit
// handed to one of them passes on, so nothing is held by a waiter that no longer exists.
TEST(FifoSemaphore, WaitersDestroyedWithTheirRuntimeGiveEverythingBack) {
    FifoSemaphore semaphore(1);
    asio::io_context holder_io;
    Taker holder;
    take(holder_io, semaphore, holder);
    settle(holder_io);
    ASSERT_TRUE(holder.permit);
    {
        std::vector<Taker> takers(3);
        asio::io_context io;  // goes first, with the waiters' frames
        queue_up(io, semaphore, takers);
        EXPECT_EQ(semaphore.waiting(), 3U);
        holder.permit->reset();  // handed to the first, which never runs
        EXPECT_EQ(semaphore.waiting(), 2U);
    }
    EXPECT_EQ(semaphore.waiting(), 0U);
    EXPECT_EQ(semaphore.in_use(), 0U);
    Taker later;
    take(holder_io, semaphore, later);
    settle(holder_io);
    EXPECT_TRUE(later.permit);
}

// Many waiters on two threads, each on its own strand, some giving up on a deadline: never
// more holders than the capacity, and every place back at the end.
TEST(FifoSemaphore, HoldsItsBoundAcrossThreadsWithWaitersGivingUp) {
    constexpr std::size_t capacity = 3;
    constexpr int waiters = 300;
    FifoSemaphore semaphore(capacity);
    asio::io_context io(2);
    std::atomic<int> holding{0};
    std::atomic<int> most{0};
    std::atomic<int> granted{0};
    std::atomic<int> gave_up{0};
    std::atomic<int> ended{0};
    for (int i = 0; i < waiters; ++i) {
        auto strand = asio::make_strand(io);
        asio::co_spawn(
            strand,
            [&, i, strand]() -> asio::awaitable<void> {
                const auto limit = std::chrono::microseconds(200 * (i % 7));
                std::optional<Permit> permit = co_await race_deadline(
                    semaphore.acquire(), i % 3 == 0 ? deadline_after(limit) : std::nullopt);
                if (!permit) {
                    ++gave_up;
                    co_return;
                }
                const int now = ++holding;
                int seen = most.load();
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                asio::steady_timer hold(strand, std::chrono::microseconds(100 * (i % 5)));
                co_await hold.async_wait(asio::use_awaitable);
                --holding;
                ++granted;
            },
            [&](std::exception_ptr) { ++ended; });
    }
    std::thread other([&] { io.run_for(30s); });
    io.run_for(30s);
    other.join();
    EXPECT_EQ(ended.load(), waiters);
    EXPECT_EQ(granted.load() + gave_up.load(), waiters);
    EXPECT_GT(granted.load(), 0);
    EXPECT_LE(most.load(), static_cast<int>(capacity));
    EXPECT_EQ(semaphore.in_use(), 0U);
    EXPECT_EQ(semaphore.waiting(), 0U);
}

}  // namespace
}  // namespace kestravo_core::runtime
