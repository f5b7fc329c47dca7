#pragma once

#include "runtime/deadline.hpp"

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>

namespace kestravo_core::runtime {

namespace detail {

/// What the deadline's timer and the race share; the timer's handler may outlive the race.
struct RaceState {
    asio::cancellation_signal signal;
    bool settled = false;
    bool expired = false;
    bool outer_cancelled = false;
};

}  // namespace detail

/// Runs `work` against `deadline` with a single timer.
///
/// Work first, deadline second: whenever the work completes with a value, that value is the
/// result, even if the deadline passed while the value was on its way. When the deadline passes
/// while the work is still waiting, the work is cancelled (terminal) where it waits, and once
/// it has unwound the result is nothing. No deadline means the work simply runs.
///
/// The work must report its own failures as values. An exception from it is rethrown, except
/// the one caused by the deadline's cancellation. Cancelling the awaiting coroutine cancels the
/// work too, and that cancellation is rethrown as well.
///
/// Await this from a coroutine that runs on a strand (or a one-threaded context): the work and
/// the timer's handler then share that strand, so the cancellation is never emitted while the
/// work is installing or clearing its own cancellation handlers.
template <class T>
asio::awaitable<std::optional<T>> race_deadline(asio::awaitable<T> work,
                                                std::optional<Clock::time_point> deadline) {
    static_assert(std::is_default_constructible_v<T>,
                  "co_spawn reports a failed T-returning coroutine with a default T");
    if (!deadline) {
        co_return std::optional<T>(co_await std::move(work));
    }
    auto executor = co_await asio::this_coro::executor;
    auto state = std::make_shared<detail::RaceState>();

    asio::steady_timer timer(executor, *deadline);
    timer.async_wait([state](std::error_code ec) {
        if (ec || state->settled) {
            return;
        }
        state->expired = true;
        state->signal.emit(asio::cancellation_type::terminal);
    });

    // The work answers to our signal, so carry the caller's own cancellation over to it.
    asio::cancellation_state outer_state = co_await asio::this_coro::cancellation_state;
    asio::cancellation_slot outer = outer_state.slot();
    if (outer.is_connected()) {
        outer.assign([state](asio::cancellation_type type) {
            if (!state->settled) {
                state->outer_cancelled = true;
                state->signal.emit(type);
            }
        });
    }

    auto [failure, value] = co_await asio::co_spawn(
        executor, std::move(work),
        asio::bind_cancellation_slot(state->signal.slot(),
                                     asio::experimental::as_tuple(asio::use_awaitable)));
    state->settled = true;
    if (outer.is_connected()) {
        outer.clear();
    }
    timer.cancel();

    if (!failure) {
        co_return std::optional<T>(std::move(value));
    }
    if (state->expired && !state->outer_cancelled) {
        co_return std::nullopt;
    }
    std::rethrow_exception(failure);
}

/// Turns a failure value that was caused by a cancellation into the cancellation exception,
/// so that `race_deadline` (and any caller) sees it as such. Use it after checking
/// `(co_await asio::this_coro::cancellation_state).cancelled()`.
inline void throw_cancelled() {
    throw std::system_error(asio::error::operation_aborted, "cancelled");
}

}  // namespace kestravo_core::runtime
