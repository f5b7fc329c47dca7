/*
 * Tests Runtime, a pool of worker threads that run an asio io_context. The tests check four
 * behaviours: whether it knows its own workers; whether a bounded shutdown leaves behind a worker
 * still busy past its limit; whether a worker that shuts down its own runtime does not wait on
 * itself; and whether destroying the runtime destroys work still queued. Each test builds its
 * runtime with make_runtime and posts work into context(). Promises and futures carry results back
 * to the test thread.
 */
#include "runtime/runtime.hpp"

#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <stdexcept>

namespace {

using namespace std::chrono_literals;
using kestravo_core::runtime::Runtime;

// Moves the runtime out of Runtime::create's result after checking that the result holds one;
// threads defaults to two.
std::unique_ptr<Runtime> make_runtime(unsigned threads = 2) {
    auto created = Runtime::create(threads);
    EXPECT_TRUE(created.has_value());
    return std::move(*created);
}

TEST(Runtime, KnowsItsOwnWorkerThreads) {
    auto runtime = make_runtime();
    auto other = make_runtime(1);
    // The test's own thread belongs to neither runtime, so the answer here is false.
    EXPECT_FALSE(runtime->runs_on_this_thread());
    std::promise<std::pair<bool, bool>> promise;
    // The lambda runs on one of runtime's workers, where runtime answers true and the separate
    // one-thread other answers false.
    asio::post(runtime->context(), [&] {
        promise.set_value({runtime->runs_on_this_thread(), other->runs_on_this_thread()});
    });
    // Blocks until the posted lambda has run, which keeps the by-reference captures valid while it
    // uses them.
    const auto seen = promise.get_future().get();
    EXPECT_TRUE(seen.first);
    EXPECT_FALSE(seen.second);
}

TEST(Runtime, BoundedShutdownLeavesABusyWorkerBehind) {
    auto runtime = make_runtime(2);
    // The worker outlives the shutdown, so what it touches is its own to share, not the test's.
    struct Busy {
        std::promise<void> started;
        std::promise<void> release;
        std::promise<void> ended;
    };
    // Shared ownership keeps the three promises alive for the worker even after the test's locals
    // are gone.
    auto busy = std::make_shared<Busy>();
    std::future<void> started = busy->started.get_future();
    std::future<void> ended = busy->ended.get_future();
    // The worker signals its start and then blocks on release. The test sets release only after
    // shutdown, so shutdown faces a worker that cannot finish in time.
    asio::post(runtime->context(), [busy, release = busy->release.get_future().share()] {
        busy->started.set_value();
        release.wait();
        busy->ended.set_value();
    });
    // Shutdown must begin only once the worker is really busy.
    started.wait();
    auto before = std::chrono::steady_clock::now();
    // With the worker blocked, shutdown uses up its whole 100 ms. The 90 ms floor allows for clock
    // granularity, and the 3 s ceiling shows shutdown did not wait for the worker.
    runtime->shutdown(100ms);
    auto waited = std::chrono::steady_clock::now() - before;
    EXPECT_LT(waited, 3s);
    EXPECT_GE(waited, 90ms);
    runtime->shutdown(100ms);   // idempotent: returns at once
    busy->release.set_value();  // the detached worker ends on its own
    // The worker was released first, so it can still run to its end after the runtime is gone;
    // ended.wait confirms it did.
    runtime.reset();
    ended.wait();
}

TEST(Runtime, AWorkerShuttingItsOwnRuntimeDownWaitsOnlyForTheOthers) {
    auto runtime = make_runtime(2);
    std::promise<std::chrono::steady_clock::duration> waited;
    // This lambda runs on a worker of the very runtime it shuts down.
    asio::post(runtime->context(), [&] {
        auto before = std::chrono::steady_clock::now();
        // If shutdown waited on its calling thread, it would block for the full 5 s; the 2 s bound
        // shows it waits only on the other worker.
        runtime->shutdown(5s);
        waited.set_value(std::chrono::steady_clock::now() - before);
    });
    EXPECT_LT(waited.get_future().get(), 2s);
    runtime.reset();
}

TEST(Runtime, ShutdownDropsQueuedWork) {
    auto runtime = make_runtime(1);
    auto owned = std::make_shared<int>(7);
    std::weak_ptr<int> watch = owned;
    // The coroutine holds the only shared_ptr to the int and sleeps for an hour, so it is still
    // pending when the runtime is destroyed.
    asio::co_spawn(
        runtime->context(),
        [owned = std::move(owned)]() -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
            co_await timer.async_wait(asio::use_awaitable);
        },
        asio::detached);
    // Destroying the runtime must destroy the suspended coroutine frame, which releases its
    // captured pointer and expires watch.
    runtime.reset();
    EXPECT_TRUE(watch.expired());
}

}  // namespace
