#include "devices/device.hpp"

#include "runtime/handoff.hpp"
#include "runtime/poll_wait.hpp"
#include "runtime/race_deadline.hpp"
#include "tracing/device_scope.hpp"
#include "util/heap_churn.hpp"

#include <asio/cancellation_state.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace kestravo_core::devices {
namespace {

using ConnectOutcome = std::expected<std::unique_ptr<transport::Transport>, std::string>;
using Need = DeviceAttempt::Need;

/// A keepalive's step reads into this thread's buffer: nothing in it outlives the step, and
/// a buffer in each keepalive's frame would cost every eager device a kilobyte while it dials.
thread_local ExchangeMachine::ReadBuffer t_keepalive_read_buffer;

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
asio::awaitable<std::optional<DialOutcome>> dial_task(std::shared_ptr<Device> device,
                                                      asio::awaitable<DialOutcome> dial) {
    std::optional<DialOutcome> outcome(co_await std::move(dial));
    device.reset();
    co_return outcome;
}

/// Runs a postponed heap trim on the runtime once it is due. A runtime that stops first
/// destroys this unrun, which leaves the trim owed to the next dial.
asio::awaitable<void> trim_when_due(util::PostponedHeapTrim trim) {
    asio::steady_timer timer(co_await asio::this_coro::executor, trim.due());
    co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    trim.run();
}

/// The calling thread's wait for the transport, bounded by the exchange's deadline.
void wait_on_this_thread(DeviceAttempt& attempt) {
    const transport::PollTarget target = attempt.poll_target();
    pollfd fd{target.fd, target.events, 0};
    const runtime::PollOutcome waited = runtime::poll_until({&fd, 1}, attempt.deadline());
    if (waited.kind == runtime::PollOutcome::Kind::Failed) {
        attempt.wait_failed(waited.os_errno);
    } else if (waited.kind == runtime::PollOutcome::Kind::Ready &&
               runtime::revents_say_peer_gone(fd)) {
        attempt.note_peer_gone();
    }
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

DeviceResult Device::execute(const protocol::Instruction& instruction) {
    // The calling thread does this device's work from here on: its records name the device.
    const tracing::DeviceScope scope(id());
    DeviceAttempt attempt(*this, instruction, Origin::User);
    ExchangeMachine::ReadBuffer read_buffer;
    for (;;) {
        switch (attempt.step(read_buffer)) {
            case Need::Lock: attempt.granted(exchange_lock_.lock_blocking()); break;
            case Need::Dial: attempt.dialled(dial_blocking()); break;
            case Need::Transport: wait_on_this_thread(attempt); break;
            case Need::Turn: break;
            case Need::Done: return attempt.take_result();
        }
    }
}

// Runs on the strand. Cancellation ends it where it waits, and the attempt's destruction then
// gives up the lock (and the connection, if an exchange was under way).
asio::awaitable<DeviceResult> Device::drive_keepalive(std::shared_ptr<Device> self,
                                                      protocol::Instruction instruction) {
    DeviceAttempt attempt(*self, instruction, Origin::Keepalive);
    for (;;) {
        // No co_await inside a switch: GCC 12 miscompiles some of them.
        const Need need = attempt.step(t_keepalive_read_buffer);
        if (need == Need::Done) {
            co_return attempt.take_result();
        }
        if (need == Need::Lock) {
            attempt.granted(co_await self->exchange_lock_.lock());
        } else if (need == Need::Dial) {
            attempt.dialled(co_await self->dial());
        } else if (need == Need::Transport) {
            transport::Transport& transport = self->slot_.controller->transport();
            const transport::WaitOutcome waited = co_await transport.wait(attempt.deadline());
            if (waited == transport::WaitOutcome::PeerGone) {
                attempt.note_peer_gone();
            }
        } else {
            // A flood: let the strand's other work run before the next turn.
            co_await asio::post(self->strand_, asio::use_awaitable);
        }
    }
}

asio::awaitable<DialOutcome> Device::dial() {
    // The connect limit measures the device, not the connector's queue of dials: it starts when
    // this dial's turn has come.
    auto turn = co_await connector_->take_turn(settings_.connect);
    if (!turn) {
        co_return std::unexpected(ConnectError::failed(std::move(turn.error())));
    }
    auto transport =
        co_await runtime::race_deadline(connect_attempt(connector_, settings_, std::move(*turn)),
                                        runtime::deadline_after(settings_.connect));
    // A connect that ended a burst too soon after the last heap trim left one owed.
    if (auto trim = util::PostponedHeapTrim::claim()) {
        asio::co_spawn(strand_, trim_when_due(std::move(*trim)), asio::detached);
    }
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

DialOutcome Device::dial_blocking() {
    runtime::Handoff<DialOutcome> dialled;
    dial_then([&dialled](DialOutcome outcome) { dialled.put(std::move(outcome)); });
    return dialled.take();
}

}  // namespace kestravo_core::devices
