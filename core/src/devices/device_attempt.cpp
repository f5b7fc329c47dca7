#include "devices/device_attempt.hpp"

#include "devices/auto_disable_outcome.hpp"
#include "devices/device.hpp"
#include "tracing/record.hpp"
#include "tracing/targets.hpp"
#include "util/system_error_text.hpp"

namespace kestravo_core::devices {

DeviceAttempt::~DeviceAttempt() {
    if (exchange_) {
        // Abandoned mid-exchange: a reply may still be in flight, so the connection is no
        // longer in a known state. The lock is still held here; it goes with `guard_`.
        exchange_.reset();
        device_.slot_.controller.reset();
    }
}

DeviceAttempt::Need DeviceAttempt::step(ExchangeMachine::ReadBuffer& read_buffer) {
    switch (phase_) {
        case Phase::Start:
            if (origin_ == Origin::User) {
                // Before the lock: a disabled field fails at once, even on a busy device.
                if (auto refusal = device_.disabled_refusal(instruction_.name)) {
                    return finish(std::unexpected(std::move(*refusal)));
                }
            }
            if (auto guard = device_.exchange_lock_.try_lock()) {
                guard_ = std::move(*guard);
                return begin_or_dial(read_buffer);
            }
            phase_ = Phase::Locking;
            return Need::Lock;
        case Phase::Locking: return Need::Lock;
        case Phase::Locked: return begin_or_dial(read_buffer);
        case Phase::Dialling: return Need::Dial;
        case Phase::Exchanging: return advance(read_buffer);
        case Phase::Done: return Need::Done;
    }
    return Need::Done;
}

void DeviceAttempt::granted(runtime::FifoLock::Guard guard) noexcept {
    guard_ = std::move(guard);
    phase_ = Phase::Locked;
}

// Held across the cold check, the dial, the exchange and the one retry.
DeviceAttempt::Need DeviceAttempt::begin_or_dial(ExchangeMachine::ReadBuffer& read_buffer) {
    ConnectionSlot& slot = device_.slot_;
    had_connection_ = slot.controller.has_value();
    if (had_connection_) {
        exchange_.emplace(slot.controller->begin(instruction_));
        phase_ = Phase::Exchanging;
        return advance(read_buffer);
    }
    const auto now = runtime::Clock::now();
    if (origin_ == Origin::User && slot.cold_until && now < *slot.cold_until) {
        return finish(
            std::unexpected(DeviceError::cold(runtime::time_left(*slot.cold_until, now))));
    }
    phase_ = Phase::Dialling;
    return Need::Dial;
}

void DeviceAttempt::dialled(DialOutcome outcome) {
    ConnectionSlot& slot = device_.slot_;
    if (!outcome) {
        // The counterpart of "connection established": without it a failed dial leaves no
        // trace until a keepalive or a caller reports it.
        KESTRAVO_EVENT(tracing::Level::Debug, tracing::targets::ssh, "connection failed",
                       tracing::field::plain("error", outcome.error().message()));
        const auto& backoff = device_.settings_.cold_backoff;
        slot.cold_until = backoff ? runtime::deadline_after(*backoff) : std::nullopt;
        finish(std::unexpected(DeviceError::connect(std::move(outcome.error()))));
        return;
    }
    slot.controller.emplace(std::move(*outcome));
    slot.cold_until.reset();
    exchange_.emplace(slot.controller->begin(instruction_));
    phase_ = Phase::Exchanging;
}

// The work is advanced first and the deadline checked second, so a reply that completes at
// the moment the deadline passes still counts.
DeviceAttempt::Need DeviceAttempt::advance(ExchangeMachine::ReadBuffer& read_buffer) {
    const ExchangeMachine::Answer answer = exchange_->machine.advance(read_buffer);
    if (answer == ExchangeMachine::Answer::Done) {
        ExchangeResult outcome = exchange_->machine.take_outcome();
        exchange_.reset();
        return settle(std::move(outcome), &read_buffer);
    }
    if (exchange_->deadline && runtime::Clock::now() >= *exchange_->deadline) {
        exchange_.reset();
        return settle(std::unexpected(device_.slot_.controller->timed_out(instruction_)),
                      &read_buffer);
    }
    return answer == ExchangeMachine::Answer::WouldBlock ? Need::Transport : Need::Turn;
}

DeviceAttempt::Need DeviceAttempt::settle(ExchangeResult outcome,
                                          ExchangeMachine::ReadBuffer* read_buffer) {
    if (outcome) {
        return finish(DeviceResult(std::move(*outcome)));
    }
    if (!outcome.error().breaks_connection()) {
        return finish(std::unexpected(DeviceError::exchange(std::move(outcome.error()))));
    }
    device_.slot_.controller.reset();
    if (had_connection_ && !retried_) {
        // A connection that was open before this call may have died while idle: one fresh
        // connection, at once, under the same hold of the lock.
        retried_ = true;
        phase_ = Phase::Locked;
        return read_buffer != nullptr ? begin_or_dial(*read_buffer) : Need::Turn;
    }
    return finish(std::unexpected(DeviceError::exchange(std::move(outcome.error()))));
}

DeviceAttempt::Need DeviceAttempt::finish(DeviceResult result) {
    if (origin_ == Origin::User) {
        // Every user instruction's final result, whichever driver ran it; never the
        // keepalive's.
        record_outcome(*device_.auto_disabled_, device_.settings_, instruction_, result);
    }
    result_.emplace(std::move(result));
    phase_ = Phase::Done;
    // Last: the next waiter may be granted right here.
    guard_.reset();
    return Need::Done;
}

transport::PollTarget DeviceAttempt::poll_target() {
    return device_.slot_.controller->transport().poll_target();
}

std::optional<runtime::Clock::time_point> DeviceAttempt::deadline() const noexcept {
    return exchange_ ? exchange_->deadline : std::nullopt;
}

void DeviceAttempt::note_peer_gone() noexcept {
    if (exchange_) {
        exchange_->machine.note_peer_gone();
    }
}

void DeviceAttempt::wait_failed(int os_errno) {
    if (!exchange_) {
        return;
    }
    exchange_.reset();
    transport::TransportError error{"could not wait for the connection"};
    if (os_errno != 0) {
        error.text += ": " + util::system_error_text(os_errno);
    }
    error.os_errno = os_errno;
    error.wait_failed = true;
    settle(std::unexpected(ExchangeError::transport_failed(instruction_.name, std::move(error))),
           nullptr);
}

}  // namespace kestravo_core::devices
