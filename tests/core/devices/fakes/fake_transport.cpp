#include "devices/fakes/fake_transport.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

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

TransportScript& TransportScript::cancellation_as_error() {
    std::lock_guard lock(mutex_);
    cancellation_as_error_ = true;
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

void TransportScript::note_destroyed() {
    std::lock_guard lock(mutex_);
    destroyed_ = true;
}

bool TransportScript::reports_cancellation_as_error() const {
    std::lock_guard lock(mutex_);
    return cancellation_as_error_;
}

asio::awaitable<bool> FakeTransport::wait(std::chrono::steady_clock::duration duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    if (duration == std::chrono::steady_clock::duration::max()) {
        timer.expires_at(std::chrono::steady_clock::time_point::max());
    } else {
        timer.expires_after(duration);
    }
    try {
        co_await timer.async_wait(asio::use_awaitable);
    } catch (const std::system_error& error) {
        if (error.code() != asio::error::operation_aborted) {
            throw;
        }
        script_->note_cancelled();
        if (!script_->reports_cancellation_as_error()) {
            throw;
        }
        co_return false;
    }
    co_return true;
}

asio::awaitable<std::expected<void, TransportError>> FakeTransport::send(std::string_view bytes) {
    std::optional<TransportScript::Step> step = script_->take();
    if (!step || (step->kind != TransportScript::Kind::ExpectSend &&
                  step->kind != TransportScript::Kind::FailSend)) {
        ADD_FAILURE() << "unscripted send of \"" << bytes << "\"";
        if (step) {
            script_->put_back(std::move(*step));
        }
        co_return std::unexpected(TransportError{"unscripted send"});
    }
    if (step->kind == TransportScript::Kind::FailSend) {
        co_return std::unexpected(TransportError{step->bytes});
    }
    EXPECT_EQ(bytes, step->bytes);
    script_->note_sent(std::string(bytes));
    co_return std::expected<void, TransportError>{};
}

asio::awaitable<std::expected<std::size_t, TransportError>> FakeTransport::recv(
    std::span<char> buffer) {
    script_->note_read();
    std::optional<TransportScript::Step> step = script_->take();
    if (!step || step->kind == TransportScript::Kind::Stall) {
        if (!co_await wait(std::chrono::steady_clock::duration::max())) {
            co_return std::unexpected(TransportError{"read cancelled"});
        }
        co_return std::unexpected(TransportError{"stall ended"});
    }
    if (step->delay > std::chrono::milliseconds::zero()) {
        if (!co_await wait(step->delay)) {
            co_return std::unexpected(TransportError{"read cancelled"});
        }
    }
    switch (step->kind) {
        case TransportScript::Kind::Reply: {
            std::size_t count = std::min(buffer.size(), step->bytes.size());
            std::memcpy(buffer.data(), step->bytes.data(), count);
            if (count < step->bytes.size()) {
                script_->put_back({TransportScript::Kind::Reply, step->bytes.substr(count)});
            }
            co_return count;
        }
        case TransportScript::Kind::Close:
            co_return std::size_t{0};
        case TransportScript::Kind::FailRecv:
            co_return std::unexpected(TransportError{step->bytes});
        case TransportScript::Kind::ExpectSend:
        case TransportScript::Kind::FailSend:
        case TransportScript::Kind::Stall:
            break;
    }
    ADD_FAILURE() << "read while the script expects a send";
    script_->put_back(std::move(*step));
    co_return std::unexpected(TransportError{"unscripted read"});
}

}  // namespace kestravo_core::testing
