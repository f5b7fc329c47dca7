#include "devices/controller.hpp"

#include "runtime/poll_wait.hpp"
#include "tracing/targets.hpp"
#include "util/uuid.hpp"

namespace kestravo_core::devices {

Controller Controller::create(std::unique_ptr<transport::Transport> transport,
                              util::Duration exchange_limit) {
    return Controller(exchange_limit, std::move(transport));
}

Controller::Exchange Controller::begin(const protocol::Instruction& instruction) {
    [[maybe_unused]] tracing::Span span =
        KESTRAVO_SPAN(tracing::Level::Debug, tracing::targets::controller, "exchange",
                      tracing::field::plain("exchange_id", util::new_uuid_v4()),
                      tracing::field::plain("instruction", instruction.name));
    return Exchange{ExchangeMachine(*transport_, instruction),
                    runtime::deadline_after(exchange_limit_)};
}

ExchangeResult Controller::timed_out(const protocol::Instruction& instruction) const {
    return std::unexpected(ExchangeError::timed_out(instruction.name, exchange_limit_));
}

// The work is advanced first and the deadline checked second, so a reply that completes at
// the moment the deadline passes still counts.
std::optional<ExchangeResult> Controller::advance(Exchange& exchange,
                                                  const protocol::Instruction& instruction,
                                                  ExchangeMachine::ReadBuffer& read_buffer) const {
    if (auto outcome = exchange.machine.advance(read_buffer)) {
        return outcome;
    }
    if (exchange.deadline && runtime::Clock::now() >= *exchange.deadline) {
        return timed_out(instruction);
    }
    return std::nullopt;
}

ExchangeResult Controller::exchange_blocking(const protocol::Instruction& instruction) {
    Exchange exchange = begin(instruction);
    ExchangeMachine::ReadBuffer read_buffer;
    for (;;) {
        if (auto result = advance(exchange, instruction, read_buffer)) {
            return std::move(*result);
        }
        const transport::PollTarget target = transport_->poll_target();
        pollfd fd{target.fd, target.events, 0};
        if (runtime::poll_until({&fd, 1}, exchange.deadline) && runtime::peer_gone(fd)) {
            exchange.machine.peer_gone();
        }
    }
}

asio::awaitable<ExchangeResult> Controller::exchange(const protocol::Instruction& instruction) {
    Exchange exchange = begin(instruction);
    ExchangeMachine::ReadBuffer read_buffer;
    for (;;) {
        if (auto result = advance(exchange, instruction, read_buffer)) {
            co_return std::move(*result);
        }
        if (co_await transport_->wait(exchange.deadline) == transport::WaitOutcome::PeerGone) {
            exchange.machine.peer_gone();
        }
    }
}

}  // namespace kestravo_core::devices
