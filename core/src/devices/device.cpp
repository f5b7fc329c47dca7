#include "devices/device.hpp"

#include "devices/auto_disable_outcome.hpp"
#include "runtime/race_deadline.hpp"
#include "tracing/record.hpp"
#include "tracing/targets.hpp"

#include <asio/cancellation_state.hpp>
#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <future>

namespace kestravo_core::devices {
namespace {

using ConnectOutcome = std::expected<std::unique_ptr<transport::Transport>, std::string>;

/// A connector failure that follows a cancellation is the cancellation.
asio::awaitable<ConnectOutcome> connect_attempt(std::shared_ptr<transport::Connector> connector,
                                                const config::DeviceConfig& settings,
                                                transport::ConnectTurn turn) {
    ConnectOutcome outcome = co_await connector->connect(settings, std::move(turn));
    if (!outcome) {
        asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) {
            runtime::throw_cancelled();
        }
    }
    co_return outcome;
}

/// The dial as a task of its own, which keeps the device alive; co_spawn needs a result it can
/// default-construct.
asio::awaitable<std::optional<Device::DialOutcome>> dial_task(
    std::shared_ptr<Device> device, asio::awaitable<Device::DialOutcome> dial) {
    std::optional<Device::DialOutcome> outcome(co_await std::move(dial));
    device.reset();
    co_return outcome;
}

}  // namespace

std::shared_ptr<Device> Device::create(config::DeviceConfig settings,
                                       asio::io_context::executor_type executor,
                                       std::shared_ptr<transport::Connector> connector) {
    return std::make_shared<Device>(Private{}, std::move(settings), std::move(executor),
                                    std::move(connector));
}

Device::Device(Private,
               config::DeviceConfig settings,
               asio::io_context::executor_type executor,
               std::shared_ptr<transport::Connector> connector)
    : settings_(std::move(settings)),
      connector_(std::move(connector)),
      auto_disabled_(std::make_shared<AutoDisabled>()),
      strand_(asio::make_strand(executor), std::make_shared<const std::string>(settings_.id)) {}

std::optional<DeviceError> Device::disabled_refusal(const std::string& instruction_name) const {
    if (auto disabled = is_disabled(settings_, *auto_disabled_, instruction_name)) {
        return DeviceError::disabled(instruction_name, *disabled);
    }
    return std::nullopt;
}

void Device::record_outcome(const protocol::Instruction& instruction, const DeviceResult& result) {
    devices::record_outcome(*auto_disabled_, settings_, instruction, result);
}

asio::awaitable<DeviceResult> Device::execute(protocol::Instruction instruction) {
    if (auto refusal = disabled_refusal(instruction.name)) {
        co_return std::unexpected(std::move(*refusal));
    }
    DeviceResult result = co_await asio::co_spawn(
        strand_, exchange(shared_from_this(), instruction, false), asio::use_awaitable);
    record_outcome(instruction, result);
    co_return result;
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

std::optional<DeviceError> Device::cold_refusal(bool ignore_cold) const {
    const auto now = runtime::Clock::now();
    if (slot_.cold_until && !ignore_cold && now < *slot_.cold_until) {
        return DeviceError::cold(runtime::time_left(*slot_.cold_until, now));
    }
    return std::nullopt;
}

std::optional<DeviceError> Device::store_dial(DialOutcome dialled) {
    if (!dialled) {
        // The counterpart of "connection established": without it a failed dial leaves no
        // trace until a keepalive or a caller reports it.
        KESTRAVO_EVENT(tracing::Level::Debug, tracing::targets::ssh, "connection failed",
                       tracing::field::plain("error", dialled.error().message()));
        slot_.cold_until = settings_.cold_backoff ? runtime::deadline_after(*settings_.cold_backoff)
                                                  : std::nullopt;
        return DeviceError::connect(std::move(dialled.error()));
    }
    slot_.controller.emplace(std::move(*dialled));
    slot_.cold_until.reset();
    return std::nullopt;
}

std::optional<DeviceResult> Device::settle(ExchangeResult outcome,
                                           bool had_connection,
                                           bool& retried) {
    if (outcome) {
        return DeviceResult(std::move(*outcome));
    }
    if (!outcome.error().breaks_connection()) {
        return std::unexpected(DeviceError::exchange(std::move(outcome.error())));
    }
    slot_.controller.reset();
    if (had_connection && !retried) {
        // A connection that was open before this call may have died while idle: one fresh
        // connection, at once, under the same hold of the lock.
        retried = true;
        return std::nullopt;
    }
    return std::unexpected(DeviceError::exchange(std::move(outcome.error())));
}

asio::awaitable<DeviceResult> Device::exchange_locked(const protocol::Instruction& instruction,
                                                      bool ignore_cold) {
    // Held across the cold check, the dial, the exchange and the one retry, whatever happens.
    runtime::FifoLock::Guard guard = co_await exchange_lock_.lock();

    bool retried = false;
    for (;;) {
        const bool had_connection = slot_.controller.has_value();
        if (!had_connection) {
            if (auto refusal = cold_refusal(ignore_cold)) {
                co_return std::unexpected(std::move(*refusal));
            }
            if (auto failure = store_dial(co_await dial())) {
                co_return std::unexpected(std::move(*failure));
            }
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
        if (auto result = settle(std::move(outcome), had_connection, retried)) {
            co_return std::move(*result);
        }
    }
}

DeviceResult Device::execute_blocking(const protocol::Instruction& instruction) {
    // The calling thread does this device's work from here on: its records name the device.
    const tracing::DeviceScope scope(id());
    if (auto refusal = disabled_refusal(instruction.name)) {
        return std::unexpected(std::move(*refusal));
    }
    DeviceResult result = execute_blocking_locked(instruction);
    record_outcome(instruction, result);
    return result;
}

DeviceResult Device::execute_blocking_locked(const protocol::Instruction& instruction) {
    // Held across the cold check, the dial, the exchange and the one retry, whatever happens.
    runtime::FifoLock::Guard guard = exchange_lock_.lock_blocking();

    bool retried = false;
    for (;;) {
        const bool had_connection = slot_.controller.has_value();
        if (!had_connection) {
            if (auto refusal = cold_refusal(false)) {
                return std::unexpected(std::move(*refusal));
            }
            if (auto failure = store_dial(dial_blocking())) {
                return std::unexpected(std::move(*failure));
            }
        }
        if (!slot_.controller) {
            return std::unexpected(DeviceError::internal("connection just ensured"));
        }
        if (auto result =
                settle(slot_.controller->exchange_blocking(instruction), had_connection, retried)) {
            return std::move(*result);
        }
    }
}

asio::awaitable<Device::DialOutcome> Device::dial() {
    // The connect limit measures the device, not the session's queue of dials: it starts when
    // this dial's turn has come.
    auto turn = co_await connector_->take_turn(settings_.connect);
    if (!turn) {
        co_return std::unexpected(ConnectError::failed(std::move(turn.error())));
    }
    auto transport =
        co_await runtime::race_deadline(connect_attempt(connector_, settings_, std::move(*turn)),
                                        runtime::deadline_after(settings_.connect));
    if (!transport) {
        co_return std::unexpected(ConnectError::timed_out(settings_.connect));
    }
    if (!*transport) {
        co_return std::unexpected(ConnectError::failed(std::move(transport->error())));
    }
    co_return Controller::create(std::move(**transport), settings_.exchange);
}

void Device::dial_then(std::function<void(DialOutcome)> done) {
    asio::co_spawn(strand_, dial_task(shared_from_this(), dial()),
                   [done = std::move(done)](std::exception_ptr failure,
                                            std::optional<DialOutcome> outcome) mutable {
                       if (failure || !outcome) {
                           // Only a runtime that shuts down abandons a dial.
                           done(std::unexpected(ConnectError::failed("dial abandoned")));
                           return;
                       }
                       done(std::move(*outcome));
                   });
}

Device::DialOutcome Device::dial_blocking() {
    std::promise<DialOutcome> promise;
    std::future<DialOutcome> dialled = promise.get_future();
    dial_then([&promise](DialOutcome outcome) { promise.set_value(std::move(outcome)); });
    return dialled.get();
}

}  // namespace kestravo_core::devices
