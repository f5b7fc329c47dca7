/*
 * Tests `race_deadline`, which awaits work against an optional deadline. It yields the work's
 * value, or `nullopt` when the deadline comes first and the work is cancelled. The cases cover the
 * work winning with or without a deadline and the deadline winning. A value ready at or after the
 * deadline still counts. A caller's cancellation is passed to the work and rethrown, and other
 * failures of the work are rethrown.
 */
#include "runtime/race_deadline.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>

namespace {

using kestravo_core::runtime::Clock;
using kestravo_core::runtime::race_deadline;
using namespace std::chrono_literals;

// Set by `slow_answer`, so a test can tell whether the work completed or was cancelled.
struct Observed {
    bool cancelled = false;
    bool finished = false;
};

/// Sleeps, then answers 42; notes whether it was cancelled instead.
asio::awaitable<int> slow_answer(std::chrono::milliseconds duration, Observed& observed) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    try {
        co_await timer.async_wait(asio::use_awaitable);
    } catch (const std::system_error& error) {
        // A cancelled timer wait ends with `operation_aborted`. It is noted here and rethrown so
        // `race_deadline` sees the work fail.
        observed.cancelled = error.code() == asio::error::operation_aborted;
        throw;
    }
    observed.finished = true;
    co_return 42;
}

/// Runs `body` on a one-threaded context and returns what it produced.
template <class T>
T run(asio::io_context& context, asio::awaitable<T> body) {
    std::optional<T> result;
    std::exception_ptr failure;
    // The handler gets the exception and the value together. On failure the value is ignored,
    // because the rethrow below comes first.
    asio::co_spawn(context, std::move(body), [&](std::exception_ptr e, T value) {
        failure = e;
        result = std::move(value);
    });
    // `run` returns only when no work is left, so a deadline timer left pending would show up as
    // elapsed time.
    context.run();
    if (failure) {
        std::rethrow_exception(failure);
    }
    return std::move(*result);
}

TEST(RaceDeadline, WorkThatFinishesFirstGivesItsValue) {
    struct Case {
        const char* name;
        std::optional<std::chrono::milliseconds> deadline_in;
    } cases[] = {{"with a deadline", 2s}, {"without a deadline", std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context context;
        Observed observed;
        std::optional<Clock::time_point> deadline;
        if (c.deadline_in) {
            deadline = Clock::now() + *c.deadline_in;
        }
        // The elapsed-time check shows the unneeded 2 s deadline timer is cleared once the work
        // wins.
        auto started = Clock::now();
        std::optional<int> value =
            run(context, race_deadline(slow_answer(5ms, observed), deadline));
        EXPECT_EQ(value, 42);
        EXPECT_TRUE(observed.finished);
        // The timer of the lost deadline does not hold the context up.
        EXPECT_LT(Clock::now() - started, 1s);
    }
}

TEST(RaceDeadline, DeadlineFirstCancelsTheWaitingWork) {
    asio::io_context context;
    Observed observed;
    auto started = Clock::now();
    std::optional<int> value =
        run(context, race_deadline(slow_answer(10s, observed), Clock::now() + 10ms));
    EXPECT_EQ(value, std::nullopt);
    EXPECT_TRUE(observed.cancelled);
    EXPECT_FALSE(observed.finished);
    EXPECT_LT(Clock::now() - started, 5s);
}

TEST(RaceDeadline, ValueReadyAtThePassedDeadlineWins) {
    asio::io_context context;
    // Already past, but the work completes before anything else gets a turn.
    auto immediate = []() -> asio::awaitable<int> { co_return 7; };
    // A deadline already 1 ms past still loses to work that completes without suspending.
    EXPECT_EQ(run(context, race_deadline(immediate(), Clock::now() - 1ms)), 7);

    // A value produced after the deadline's cancellation arrived still counts.
    context.restart();
    Observed observed;
    // This work swallows the cancellation caused by the deadline and still returns 9, which must
    // be reported instead of `nullopt`.
    auto stubborn = [&]() -> asio::awaitable<int> {
        try {
            co_await slow_answer(10s, observed);
        } catch (const std::system_error&) {
        }
        co_return 9;
    };
    EXPECT_EQ(run(context, race_deadline(stubborn(), Clock::now() + 5ms)), 9);
    EXPECT_TRUE(observed.cancelled);
}

TEST(RaceDeadline, CallerCancellationReachesTheWorkAndIsRethrown) {
    asio::io_context context;
    Observed observed;
    asio::cancellation_signal cancel;
    std::exception_ptr failure;
    asio::co_spawn(
        context, race_deadline(slow_answer(10s, observed), Clock::now() + 10s),
        asio::bind_cancellation_slot(
            cancel.slot(), [&](std::exception_ptr e, std::optional<int>) { failure = e; }));
    // The caller cancels at 10 ms, long before either the 10 s work or the 10 s deadline.
    asio::steady_timer trigger(context, 10ms);
    trigger.async_wait([&](std::error_code) { cancel.emit(asio::cancellation_type::terminal); });
    auto started = Clock::now();
    context.run();
    EXPECT_LT(Clock::now() - started, 5s);
    EXPECT_TRUE(observed.cancelled);
    ASSERT_TRUE(failure);
    // The caller's cancellation comes back as a `system_error`, not as `nullopt`.
    EXPECT_THROW(std::rethrow_exception(failure), std::system_error);
}

TEST(RaceDeadline, OtherFailuresOfTheWorkAreRethrown) {
    asio::io_context context;
    auto failing = []() -> asio::awaitable<int> {
        // The unreachable `co_return` makes the lambda a coroutine, so the throw happens when
        // `race_deadline` awaits it.
        throw std::runtime_error("broken");
        co_return 0;
    };
    EXPECT_THROW(run(context, race_deadline(failing(), Clock::now() + 1s)), std::runtime_error);
}

}  // namespace
