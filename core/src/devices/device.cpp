#include "devices/device.hpp"

#include "runtime/race_deadline.hpp"

#include <asio/cancellation_state.hpp>
#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace kestravo_core::devices {
namespace {

using ConnectOutcome = std::expected<std::unique_ptr<transport::Transport>, std::string>;

/// A connector failure that follows a cancellation is the cancellation.
asio::awaitable<ConnectOutcome> connect_attempt(std::shared_ptr<transport::Connector> connector,
                                                const config::DeviceConfig& settings) {
    ConnectOutcome outcome = co_await connector->connect(settings);
    if (!outcome) {
        asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) {
            runtime::throw_cancelled();
        }
    }
    co_return outcome;
}

}  // namespace

std::shared_ptr<Device> Device::create(config::DeviceConfig settings,
                                       asio::io_context::executor_type executor,
                                       std::shared_ptr<transport::Connector> connector) {
    return std::make_shared<Device>(
        Private{}, std::move(settings), std::move(executor), std::move(connector));
}

Device::Device(Private,
               config::DeviceConfig settings,
               asio::io_context::executor_type executor,
               std::shared_ptr<transport::Connector> connector)
    : settings_(std::move(settings)),
      connector_(std::move(connector)),
      auto_disabled_(std::make_shared<AutoDisabled>()),
      strand_(asio::make_strand(executor)) {}

asio::awaitable<DeviceResult> Device::execute(protocol::Instruction instruction) {
    if (auto disabled = is_disabled(settings_, *auto_disabled_, instruction.name)) {
        co_return std::unexpected(DeviceError::disabled(std::move(instruction.name), *disabled));
    }
    co_return co_await asio::co_spawn(
        strand_, exchange(shared_from_this(), std::move(instruction), false), asio::use_awaitable);
}

asio::awaitable<DeviceResult> Device::keepalive_exchange(protocol::Instruction instruction) {
    co_return co_await asio::co_spawn(
        strand_, exchange(shared_from_this(), std::move(instruction), true), asio::use_awaitable);
}

asio::awaitable<DeviceResult> Device::exchange(std::shared_ptr<Device> self,
                                               protocol::Instruction instruction,
                                               bool ignore_cold) {
    co_return co_await self->exchange_locked(instruction, ignore_cold);
}

asio::awaitable<DeviceResult> Device::exchange_locked(const protocol::Instruction& instruction,
                                                      bool ignore_cold) {
    // Held across the cold check, the dial, the exchange and the one retry, whatever happens.
    runtime::FifoLock::Guard guard = co_await exchange_lock_.lock();

    bool retried = false;
    for (;;) {
        const bool had_connection = slot_.controller.has_value();
        if (!had_connection) {
            const auto now = runtime::Clock::now();
            if (slot_.cold_until && !ignore_cold && now < *slot_.cold_until) {
                co_return std::unexpected(
                    DeviceError::cold(runtime::time_left(*slot_.cold_until, now)));
            }
            auto dialled = co_await dial();
            if (!dialled) {
                slot_.cold_until = settings_.cold_backoff
                                       ? runtime::deadline_after(*settings_.cold_backoff)
                                       : std::nullopt;
                co_return std::unexpected(DeviceError::connect(std::move(dialled.error())));
            }
            slot_.controller.emplace(std::move(*dialled));
            slot_.cold_until.reset();
        }
        if (!slot_.controller) {
            co_return std::unexpected(DeviceError::internal("connection just ensured"));
        }

        ExchangeResult outcome;
        try {
            outcome = co_await slot_.controller->exchange(instruction);
        } catch (...) {
            // Abandoned mid-exchange: a reply may still be in flight, so the connection is
            // no longer in a known state.
            slot_.controller.reset();
            throw;
        }
        if (outcome) {
            co_return std::move(*outcome);
        }
        if (!outcome.error().breaks_connection()) {
            co_return std::unexpected(DeviceError::exchange(std::move(outcome.error())));
        }
        slot_.controller.reset();
        if (had_connection && !retried) {
            // A connection that was open before this call may have died while idle: one fresh
            // connection, at once, under the same hold of the lock.
            retried = true;
            continue;
        }
        co_return std::unexpected(DeviceError::exchange(std::move(outcome.error())));
    }
}

asio::awaitable<std::expected<Controller, ConnectError>> Device::dial() {
    auto transport = co_await runtime::race_deadline(connect_attempt(connector_, settings_),
                                                     runtime::deadline_after(settings_.connect));
    if (!transport) {
        co_return std::unexpected(ConnectError::timed_out(settings_.connect));
    }
    if (!*transport) {
        co_return std::unexpected(ConnectError::failed(std::move(transport->error())));
    }
    co_return Controller::create(std::move(**transport), settings_.exchange);
}

}  // namespace kestravo_core::devices
