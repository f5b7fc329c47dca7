/*
 * `TransportScript` is a mutex-guarded queue of expected steps, together with a record of what
 * happened: bytes sent, reads, cancellation and destruction. `FakeTransport` plays a script back.
 * `try_send` and `try_recv` each take the front step, put it back when it belongs to the other
 * direction, and return would_block so the caller waits. For delayed receive steps, `try_recv`
 * fixes a due time and arms a monotonic timerfd at it. `wait` then watches a duplicate of that
 * descriptor against the caller's deadline, so readiness follows the script's timing. The script
 * is shared, so tests can still inspect it after the transport is gone.
 */
#include "devices/fakes/fake_transport.hpp"

#include "runtime/race_deadline.hpp"

#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace kestravo_core::testing {

using devices::transport::TransportError;

TransportScript& TransportScript::expect_send(std::string bytes) {
    std::lock_guard lock(mutex_);
    steps_.push_back({Kind::ExpectSend, std::move(bytes)});
    return *this;
}

TransportScript& TransportScript::fail_send(std::string text) {
    std::lock_guard lock(mutex_);
    steps_.push_back({Kind::FailSend, std::move(text)});
    return *this;
}

TransportScript& TransportScript::reply(std::string bytes, std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    steps_.push_back({Kind::Reply, std::move(bytes), delay});
    return *this;
}

TransportScript& TransportScript::close(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    steps_.push_back({Kind::Close, {}, delay});
    return *this;
}

TransportScript& TransportScript::fail_recv(std::string text) {
    std::lock_guard lock(mutex_);
    steps_.push_back({Kind::FailRecv, std::move(text)});
    return *this;
}

TransportScript& TransportScript::stall() {
    std::lock_guard lock(mutex_);
    steps_.push_back({Kind::Stall, {}});
    return *this;
}

std::vector<std::string> TransportScript::sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
}

std::size_t TransportScript::reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
}

bool TransportScript::destroyed() const {
    std::lock_guard lock(mutex_);
    return destroyed_;
}

bool TransportScript::exhausted() const {
    std::lock_guard lock(mutex_);
    return steps_.empty();
}

bool TransportScript::cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

// The front step is popped here; `put_back` restores it at the front, so a step taken by the wrong
// direction keeps its place in the order.
std::optional<TransportScript::Step> TransportScript::take() {
    std::lock_guard lock(mutex_);
    if (steps_.empty()) {
        return std::nullopt;
    }
    Step step = std::move(steps_.front());
    steps_.pop_front();
    return step;
}

void TransportScript::put_back(Step step) {
    std::lock_guard lock(mutex_);
    steps_.push_front(std::move(step));
}

void TransportScript::note_sent(std::string bytes) {
    std::lock_guard lock(mutex_);
    sent_.push_back(std::move(bytes));
}

void TransportScript::note_read() {
    std::lock_guard lock(mutex_);
    ++reads_;
}

void TransportScript::note_cancelled() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
}

TransportScript& TransportScript::on_destroyed(std::function<void()> observe) {
    std::lock_guard lock(mutex_);
    on_destroyed_ = std::move(observe);
    return *this;
}

// The observer is moved out under the lock and called after the lock is released, so it can query
// the script (`sent()`, `exhausted()`) without deadlocking.
void TransportScript::note_destroyed() {
    std::function<void()> observe;
    {
        std::lock_guard lock(mutex_);
        destroyed_ = true;
        observe = std::move(on_destroyed_);
    }
    if (observe) {
        observe();
    }
}

// The descriptor is non-blocking so that `arm` can drain it without stalling; if creation fails,
// the test is marked failed.
FakeTransport::FakeTransport(std::shared_ptr<TransportScript> script)
    : script_(std::move(script)),
      timer_fd_(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)) {
    if (timer_fd_ < 0) {
        ADD_FAILURE() << "no timer descriptor for the fake transport";
    }
}

// Destruction is reported to the script first, so an `on_destroyed` observer runs inside this
// destructor.
FakeTransport::~FakeTransport() {
    script_->note_destroyed();
    if (timer_fd_ >= 0) {
        ::close(timer_fd_);
    }
}

// Draining any pending expiration clears old readiness, so `wait` does not wake for a previous due
// time; with no due time, `spec` stays all zero, which disarms the timer.
void FakeTransport::arm(std::optional<std::chrono::steady_clock::time_point> due) {
    std::uint64_t expirations = 0;
    [[maybe_unused]] ssize_t drained = ::read(timer_fd_, &expirations, sizeof expirations);
    itimerspec spec{};
    if (due) {
        // steady_clock is CLOCK_MONOTONIC; a time of zero would disarm, so never use it.
        const auto since_epoch =
            std::max(due->time_since_epoch(), std::chrono::steady_clock::duration(1));
        // The absolute due time is split into whole seconds and the nanosecond remainder, e.g.
        // 5.25 s since the epoch gives `tv_sec` 5 and `tv_nsec` 250000000.
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
        spec.it_value.tv_sec = static_cast<time_t>(seconds.count());
        spec.it_value.tv_nsec = static_cast<long>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds).count());
    }
    ::timerfd_settime(timer_fd_, TFD_TIMER_ABSTIME, &spec, nullptr);
}

devices::transport::IoResult FakeTransport::try_send(std::string_view bytes) {
    using devices::transport::Progress;
    std::optional<TransportScript::Step> step = script_->take();
    // A receive step at the front means the peer should speak first; sending then fails the test
    // and returns an error, and the step stays queued.
    if (!step || (step->kind != TransportScript::Kind::ExpectSend &&
                  step->kind != TransportScript::Kind::FailSend)) {
        ADD_FAILURE() << "unscripted send of \"" << bytes << "\"";
        if (step) {
            script_->put_back(std::move(*step));
        }
        return std::unexpected(TransportError{"unscripted send"});
    }
    // A pending receive due time is dropped, so the next reply's delay counts from after this
    // send.
    due_.reset();
    if (step->kind == TransportScript::Kind::FailSend) {
        return std::unexpected(TransportError{step->bytes});
    }
    // Mismatched bytes fail the test, but they are still recorded and reported as fully sent.
    EXPECT_EQ(bytes, step->bytes);
    script_->note_sent(std::string(bytes));
    return Progress::moved(bytes.size());
}

devices::transport::IoResult FakeTransport::try_recv(std::span<char> buffer) {
    using devices::transport::Progress;
    std::optional<TransportScript::Step> step = script_->take();
    const bool receivable = step && (step->kind == TransportScript::Kind::Reply ||
                                     step->kind == TransportScript::Kind::Close ||
                                     step->kind == TransportScript::Kind::FailRecv);
    if (!receivable) {
        // A send comes first, or nothing more ever arrives.
        if (step) {
            script_->put_back(std::move(*step));
        }
        // Disarming leaves `wait` blocked until its deadline or cancellation.
        arm(std::nullopt);
        return Progress::would_block();
    }
    const auto now = std::chrono::steady_clock::now();
    // The due time is fixed the first time a step is seen and kept across would_block retries. For
    // example, a 50 ms reply first polled at t=0 becomes readable at t=50 ms however often it is
    // polled before then.
    if (!due_) {
        due_ = now + step->delay;
    }
    if (now < *due_) {
        script_->put_back(std::move(*step));
        arm(due_);
        return Progress::would_block();
    }
    // Clearing the due time means the next receive step starts its own delay from its first poll.
    due_.reset();
    arm(std::nullopt);
    script_->note_read();
    switch (step->kind) {
        case TransportScript::Kind::Reply: {
            // A reply larger than the buffer is split. For example, 10 bytes into a 4-byte buffer
            // moves 4 and puts back a 6-byte reply with `due_` = now, so the rest is readable on
            // the next call without a fresh delay.
            std::size_t count = std::min(buffer.size(), step->bytes.size());
            std::memcpy(buffer.data(), step->bytes.data(), count);
            if (count < step->bytes.size()) {
                script_->put_back({TransportScript::Kind::Reply, step->bytes.substr(count)});
                due_ = now;
            }
            return Progress::moved(count);
        }
        // Close reports end of stream; the default branch handles `FailRecv`, whose text travels
        // in `bytes`.
        case TransportScript::Kind::Close: return Progress::ended();
        default: return std::unexpected(TransportError{step->bytes});
    }
}

asio::awaitable<devices::transport::WaitOutcome> FakeTransport::wait(
    std::optional<runtime::Clock::time_point> deadline) {
    using devices::transport::WaitOutcome;
    // A duplicate of the descriptor, registered for this wait only and closed with it, so
    // the original stays where it is whatever happens to this frame.
    const auto executor = co_await asio::this_coro::executor;
    // If `dup` or `assign` fails, the descriptor stays unopened.
    asio::posix::stream_descriptor descriptor(executor);
    if (const int duplicate = ::dup(timer_fd_); duplicate >= 0) {
        asio::error_code assigned;
        descriptor.assign(duplicate, assigned);
        if (assigned) {
            ::close(duplicate);
        }
    }
    // With no deadline, the timer is set to the maximum time point, so only the descriptor or
    // cancellation ends the wait.
    asio::steady_timer timer(descriptor.get_executor(),
                             deadline.value_or(runtime::Clock::time_point::max()));
    // `wait_for_one` cancels whichever operation is still pending once the first completes.
    // `order[0]` names the winner (0 for the descriptor, 1 for the timer). The error codes are
    // ignored because only which one finished matters.
    auto [order, wait_ec, timer_ec] =
        co_await asio::experimental::make_parallel_group(
            descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                  asio::experimental::deferred),
            timer.async_wait(asio::experimental::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)wait_ec;
    (void)timer_ec;
    // Cancellation of this coroutine is checked after the group completes; the script records it,
    // and the wait throws instead of returning an outcome.
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
        script_->note_cancelled();
        runtime::throw_cancelled();
    }
    co_return order[0] == 1 ? WaitOutcome::TimedOut : WaitOutcome::Ready;
}

}  // namespace kestravo_core::testing
