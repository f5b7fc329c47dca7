#pragma once

#include "devices/exchange_error.hpp"
#include "devices/exchange_machine.hpp"
#include "devices/transport/transport.hpp"
#include "protocol/instruction.hpp"
#include "protocol/reply_value.hpp"
#include "runtime/deadline.hpp"
#include "tracing/record.hpp"

#include <asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>

namespace kestravo_core::devices {

/// Carries out exchanges, one at a time, over one open connection, which it owns: destroying
/// the controller closes the connection.
///
/// One exchange logic (`ExchangeMachine`), two drivers: `exchange_blocking` runs it on the
/// calling thread and waits with `poll`; `exchange` runs it as a coroutine on the runtime. A
/// caller that multiplexes several exchanges drives them itself through `begin`.
class Controller {
public:
    static Controller create(std::unique_ptr<transport::Transport> transport,
                             util::Duration exchange_limit);

    /// One exchange under way: its logic and its deadline (none when it lies beyond the
    /// clock's range).
    struct Exchange {
        ExchangeMachine machine;
        std::optional<runtime::Clock::time_point> deadline;
    };

    /// Opens the exchange's span and starts its clock; the caller calls `advance` and waits
    /// for `transport().poll_target()` in between.
    Exchange begin(const protocol::Instruction& instruction);
    /// Advances the exchange once: its outcome, the time-out once the deadline has passed, or
    /// nothing while it still waits for the transport.
    std::optional<ExchangeResult> advance(Exchange& exchange,
                                          const protocol::Instruction& instruction,
                                          ExchangeMachine::ReadBuffer& read_buffer) const;

    /// Sends the instruction's wire text and reads until the device refuses, the reply grammar
    /// recognises a complete reply, the channel ends or the exchange time limit passes. The
    /// caller holds the device's exchange lock throughout.
    ExchangeResult exchange_blocking(const protocol::Instruction& instruction);

    /// The same exchange as a coroutine on the runtime. Cancelling the caller abandons the
    /// exchange where it waits (and throws); the connection must then be discarded.
    asio::awaitable<ExchangeResult> exchange(const protocol::Instruction& instruction);

    transport::Transport& transport() { return *transport_; }

private:
    ExchangeResult timed_out(const protocol::Instruction& instruction) const;

    Controller(util::Duration exchange_limit, std::unique_ptr<transport::Transport> transport)
        : exchange_limit_(exchange_limit), transport_(std::move(transport)) {}

    util::Duration exchange_limit_;
    std::unique_ptr<transport::Transport> transport_;
};

}  // namespace kestravo_core::devices
