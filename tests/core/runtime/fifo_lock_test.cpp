/*
 * Tests `FifoLock`, which coroutines await through `lock()` and threads take through
 * `lock_blocking()`, all waiting in one queue. A release hands the lock straight to the oldest
 * waiter instead of freeing it. A cancelled waiter leaves the queue, and destroying a holder or an
 * undelivered grant releases the lock. Holders exclude each other across threads. The tests poll
 * `waiting()`, the queue length, to force arrival order.
 */
#include "runtime/fifo_lock.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using kestravo_core::runtime::FifoLock;
using namespace std::chrono_literals;

// Waits on the caller's own executor, so the coroutine suspends while keeping whatever it holds.
asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

/// Takes the lock, notes its name, and holds the lock across a suspension.
asio::awaitable<void> take_and_note(FifoLock& lock,
                                    std::string name,
                                    std::vector<std::string>& order) {
    // The guard lives until the coroutine ends, so the lock stays held through the sleep and later
    // arrivals must queue behind it.
    FifoLock::Guard guard = co_await lock.lock();
    order.push_back(name);
    co_await sleep_for(1ms);
}

/// Takes the lock and, holding it, runs `then`.
asio::awaitable<void> take_then(FifoLock& lock, std::function<void()> then) {
    FifoLock::Guard guard = co_await lock.lock();
    then();
}

TEST(FifoLock, BlockedThreadsAndCoroutinesShareOneQueue) {
    // A runtime thread serves the coroutines; plain threads block. Arrival order is forced by
    // waiting until each waiter is queued before the next one comes.
    asio::io_context context;
    auto work = asio::make_work_guard(context);
    // The coroutine waiters advance on this runtime thread while the test thread and the blocked
    // threads wait. The work guard keeps `run()` from returning while nothing is queued.
    std::thread runtime_thread([&] { context.run(); });
    FifoLock lock;
    std::mutex order_mutex;
    std::vector<std::string> order;
    auto note = [&](const std::string& name) {
        std::lock_guard guard(order_mutex);
        order.push_back(name);
    };
    // The lock is held before anyone arrives, so every later arrival has to queue.
    std::optional<FifoLock::Guard> holder = lock.try_lock();
    ASSERT_TRUE(holder);

    std::vector<std::thread> blocked;
    auto queue_next = [&](const std::string& name, bool coroutine) {
        // The loop below spins until the queue grows past this count. That proves this waiter is
        // queued before the next one is started, which fixes the arrival order.
        const std::size_t before = lock.waiting();
        if (coroutine) {
            asio::co_spawn(context, take_then(lock, [&note, name] { note(name); }), asio::detached);
        } else {
            blocked.emplace_back([&lock, &note, name] {
                FifoLock::Guard guard = lock.lock_blocking();
                note(name);
            });
        }
        while (lock.waiting() == before) {
            std::this_thread::yield();
        }
    };
    queue_next("coroutine 1", true);
    queue_next("thread 1", false);
    queue_next("thread 2", false);
    queue_next("coroutine 2", true);
    queue_next("thread 3", false);

    // The release hands the lock to "coroutine 1". Each waiter then passes it to the next when its
    // guard is destroyed.
    holder.reset();
    for (auto& thread : blocked) {
        thread.join();
    }
    // Spins until nobody waits and the lock can be taken; the temporary guard from `try_lock`
    // releases it again at once. Only then is the runtime thread stopped.
    while (lock.waiting() != 0 || !lock.try_lock()) {
        std::this_thread::yield();
    }
    // Dropping the work guard lets `run()` return once its work is done, so the join below
    // finishes.
    work.reset();
    runtime_thread.join();
    EXPECT_EQ(order, (std::vector<std::string>{"coroutine 1", "thread 1", "thread 2", "coroutine 2",
                                               "thread 3"}));
}

TEST(FifoLock, GrantsInArrivalOrderAndNeverToANewcomer) {
    asio::io_context context;
    FifoLock lock;
    std::vector<std::string> order;
    std::optional<FifoLock::Guard> holder = lock.try_lock();
    ASSERT_TRUE(holder);

    for (std::string name : {"first", "second", "third"}) {
        asio::co_spawn(context, take_and_note(lock, name, order), asio::detached);
    }
    // `run_for` rather than `run`: the waiters cannot finish while `holder` exists, so `run` would
    // not return.
    context.run_for(20ms);
    ASSERT_EQ(lock.waiting(), 3u);
    EXPECT_TRUE(order.empty());

    holder.reset();
    // Handed to the oldest waiter, so it is not free for someone who just arrives.
    EXPECT_FALSE(lock.try_lock());
    // `run_for` left the context stopped, so it must be restarted before it runs again.
    context.restart();
    context.run();
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "third"}));
    // After the last holder releases with an empty queue, the lock is free once more.
    EXPECT_TRUE(lock.try_lock());
}

TEST(FifoLock, WaiterCancelledInTheQueueLeavesItCleanly) {
    asio::io_context context;
    FifoLock lock;
    std::vector<std::string> order;
    std::optional<FifoLock::Guard> holder = lock.try_lock();

    asio::cancellation_signal cancel_second;
    std::exception_ptr second_failure;
    asio::co_spawn(context, take_and_note(lock, "first", order), asio::detached);
    asio::co_spawn(context, take_and_note(lock, "second", order),
                   asio::bind_cancellation_slot(cancel_second.slot(),
                                                [&](std::exception_ptr e) { second_failure = e; }));
    asio::co_spawn(context, take_and_note(lock, "third", order), asio::detached);
    context.run_for(20ms);
    ASSERT_EQ(lock.waiting(), 3u);

    // Terminal cancellation takes the waiter out of the queue at once, so `waiting()` is 2 before
    // the context runs again. The aborted error reaches its handler only when the context runs.
    cancel_second.emit(asio::cancellation_type::terminal);
    EXPECT_EQ(lock.waiting(), 2u);
    context.restart();
    context.run_for(20ms);
    ASSERT_TRUE(second_failure);
    try {
        std::rethrow_exception(second_failure);
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), asio::error::operation_aborted);
    }

    holder.reset();
    context.restart();
    context.run();
    // The cancelled waiter never got the lock, and the grant passed from "first" straight to
    // "third".
    EXPECT_EQ(order, (std::vector<std::string>{"first", "third"}));
    EXPECT_TRUE(lock.try_lock());
}

TEST(FifoLock, ReleasedWhenTheHolderOrAnUndeliveredGrantIsDestroyed) {
    FifoLock lock;
    {
        // The holder is suspended forever and its context goes away with it.
        asio::io_context context;
        bool locked = false;
        // The context is destroyed at the end of this block with the coroutine still suspended.
        // Destroying its frame destroys the guard, which must release the lock.
        asio::co_spawn(
            context,
            [&]() -> asio::awaitable<void> {
                FifoLock::Guard guard = co_await lock.lock();
                locked = true;
                co_await sleep_for(std::chrono::milliseconds(std::chrono::hours(1)));
            },
            asio::detached);
        context.run_for(20ms);
        ASSERT_TRUE(locked);
        EXPECT_FALSE(lock.try_lock());
    }
    EXPECT_TRUE(lock.try_lock());

    {
        // The grant is posted to a context that never runs it again.
        std::optional<FifoLock::Guard> holder = lock.try_lock();
        ASSERT_TRUE(holder);
        asio::io_context context;
        bool locked = false;
        asio::co_spawn(
            context,
            [&]() -> asio::awaitable<void> {
                FifoLock::Guard guard = co_await lock.lock();
                locked = true;
            },
            asio::detached);
        context.run_for(20ms);
        ASSERT_EQ(lock.waiting(), 1u);
        // The release grants the lock to the queued coroutine, so the queue is empty but the lock
        // is not free. The coroutine has not yet run.
        holder.reset();
        EXPECT_EQ(lock.waiting(), 0u);
        EXPECT_FALSE(lock.try_lock());
        // When this context is destroyed without running again, the pending grant is dropped. It
        // must release the lock, as the check after the block confirms.
        EXPECT_FALSE(locked);
    }
    EXPECT_TRUE(lock.try_lock());
}

TEST(FifoLock, ExcludesAcrossThreads) {
    asio::io_context context;
    FifoLock lock;
    int inside = 0;
    int most_inside = 0;
    long total = 0;
    constexpr int k_tasks = 40;
    // 40 tasks each take the lock 25 times, so `total` must end at 1000 if every increment
    // happened under exclusion.
    for (int task = 0; task < k_tasks; ++task) {
        // Each task on its own strand, so tasks really run on both threads.
        asio::co_spawn(
            asio::make_strand(context),
            [&]() -> asio::awaitable<void> {
                for (int round = 0; round < 25; ++round) {
                    FifoLock::Guard guard = co_await lock.lock();
                    // `inside` counts the current holders and `most_inside` records the peak,
                    // which must stay at 1.
                    most_inside = std::max(most_inside, ++inside);
                    // The read and write of `total` are split by a post on every fifth round.
                    // Without exclusion, another holder could update `total` in between, and the
                    // lost increments would leave it below 1000.
                    long seen = total;
                    if (round % 5 == 0) {
                        auto executor = co_await asio::this_coro::executor;
                        co_await asio::post(executor, asio::use_awaitable);
                    }
                    total = seen + 1;
                    --inside;
                }
            },
            asio::detached);
    }
    // Two threads run the context, so tasks on different strands can truly overlap.
    std::thread helper([&] { context.run(); });
    context.run();
    helper.join();
    EXPECT_EQ(total, k_tasks * 25);
    EXPECT_EQ(most_inside, 1);
}

}  // namespace
