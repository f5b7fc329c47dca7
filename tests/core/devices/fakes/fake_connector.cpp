/*
 * Scripts the outcome of every connect for each device id. The builder calls queue plans.
 * `connect` pops the next plan for the dialed id, counts the dial, may wait a delay or forever,
 * and then hands out a `FakeTransport`, a failure text or a cancellation. One mutex guards the
 * plan queues, the dial counters, the cancellation counter and the `cancellation_as_error` flag,
 * so tests can plan and inspect while dials run elsewhere. Turn limiting is optional: `bounded`
 * installs a `ConnectTurns`, and `take_turn` falls back to a default turn when none is set.
 */
#include "devices/fakes/fake_connector.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace kestravo_core::testing {

// Plans queue per device id in call order, and each dial of that id consumes one, so a device
// dialed three times needs three plans.
FakeConnector& FakeConnector::succeed(const std::string& device,
                                      std::shared_ptr<TransportScript> script,
                                      std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    plans_[device].push_back({Kind::Succeed, std::move(script), {}, delay});
    return *this;
}

FakeConnector& FakeConnector::fail(const std::string& device,
                                   std::string text,
                                   std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    plans_[device].push_back({Kind::Fail, nullptr, std::move(text), delay});
    return *this;
}

// A stall carries no delay; `connect` waits on a timer set to the maximum time point, so in
// practice only cancellation ends it.
FakeConnector& FakeConnector::stall(const std::string& device) {
    std::lock_guard lock(mutex_);
    plans_[device].push_back({Kind::Stall, nullptr, {}, {}});
    return *this;
}

FakeConnector& FakeConnector::cancellation_as_error() {
    std::lock_guard lock(mutex_);
    cancellation_as_error_ = true;
    return *this;
}

FakeConnector& FakeConnector::bounded(std::size_t at_once) {
    turns_ = std::make_unique<devices::transport::ConnectTurns>(at_once);
    return *this;
}

asio::awaitable<std::expected<devices::transport::ConnectTurn, std::string>>
FakeConnector::take_turn(util::Duration connect_limit) {
    if (!turns_) {
        // With no limit installed, every caller gets an empty turn at once and `connect_limit`
        // plays no part.
        co_return devices::transport::ConnectTurn{};
    }
    co_return co_await turns_->take(connect_limit);
}

std::size_t FakeConnector::dials(const std::string& device) const {
    std::lock_guard lock(mutex_);
    auto found = dials_.find(device);
    return found == dials_.end() ? 0 : found->second;
}

std::size_t FakeConnector::cancelled_dials() const {
    std::lock_guard lock(mutex_);
    return cancelled_dials_;
}

asio::awaitable<std::expected<std::unique_ptr<devices::transport::Transport>, std::string>>
FakeConnector::connect(const config::DeviceConfig& device,
                       devices::transport::ConnectTurn /*turn: held to the end*/) {
    // The plan is moved out of the queue under the lock and the rest of the dial runs without it,
    // so a long delay or stall never blocks other dials or test queries.
    std::optional<Plan> plan;
    bool cancellation_as_error = false;
    {
        std::lock_guard lock(mutex_);
        // The dial is counted before a plan is looked up, so an unplanned dial still shows in
        // `dials()`.
        ++dials_[device.id];
        // The flag is read once here, so calling `cancellation_as_error` later does not change a
        // dial already under way.
        cancellation_as_error = cancellation_as_error_;
        auto& queue = plans_[device.id];
        if (!queue.empty()) {
            plan = std::move(queue.front());
            queue.pop_front();
        }
    }
    if (!plan) {
        ADD_FAILURE() << "unplanned dial of " << device.id;
        co_return std::unexpected(std::string("unplanned dial"));
    }
    // A `Succeed` or `Fail` plan with zero delay skips the timer and answers immediately.
    if (plan->kind == Kind::Stall || plan->delay > std::chrono::milliseconds::zero()) {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        if (plan->kind == Kind::Stall) {
            timer.expires_at(std::chrono::steady_clock::time_point::max());
        } else {
            timer.expires_after(plan->delay);
        }
        try {
            co_await timer.async_wait(asio::use_awaitable);
        } catch (const std::system_error& error) {
            // Only `operation_aborted` counts as a cancellation; any other timer error propagates
            // unchanged.
            if (error.code() != asio::error::operation_aborted) {
                throw;
            }
            {
                std::lock_guard lock(mutex_);
                // Counted before choosing between rethrow and error text, so `cancelled_dials()`
                // covers both modes.
                ++cancelled_dials_;
            }
            if (!cancellation_as_error) {
                throw;
            }
            co_return std::unexpected(std::string("dial cancelled"));
        }
    }
    switch (plan->kind) {
        case Kind::Succeed: co_return std::make_unique<FakeTransport>(plan->script);
        case Kind::Fail: co_return std::unexpected(plan->text);
        case Kind::Stall: break;
    }
    // Reached only if a stall's wait finishes without error.
    co_return std::unexpected(std::string("stall ended"));
}

}  // namespace kestravo_core::testing
