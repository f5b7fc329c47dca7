#pragma once

#include "devices/exchange_error.hpp"
#include "devices/transport/transport.hpp"
#include "protocol/instruction.hpp"
#include "protocol/reply_value.hpp"
#include "runtime/deadline.hpp"
#include "tracing/record.hpp"

#include <asio/awaitable.hpp>

#include <expected>
#include <memory>

namespace kestravo_core::devices {

using ExchangeResult = std::expected<protocol::ReplyValue, ExchangeError>;

/// Carries out exchanges, one at a time, over one open connection, which it owns: destroying
/// the controller closes the connection.
class Controller {
public:
    /// Size of each read.
    static constexpr std::size_t k_read_size = 1024;

    static Controller create(std::unique_ptr<transport::Transport> transport,
                             runtime::Duration exchange_limit);

    /// Sends the instruction's wire text and reads until the device refuses, the reply grammar
    /// recognises a complete reply, the channel ends or the exchange time limit passes.
    ///
    /// The caller holds the device's exchange lock throughout and awaits this on the device's
    /// strand. Cancelling the caller abandons the exchange where it waits (and throws); the
    /// connection must then be discarded.
    asio::awaitable<ExchangeResult> exchange(const protocol::Instruction& instruction);

    runtime::Duration exchange_limit() const { return exchange_limit_; }

private:
    Controller(tracing::Span connection_span,
               runtime::Duration exchange_limit,
               std::unique_ptr<transport::Transport> transport)
        : connection_span_(connection_span),
          exchange_limit_(exchange_limit),
          transport_(std::move(transport)) {}

    asio::awaitable<ExchangeResult> send_and_read(const protocol::Instruction& instruction);

    tracing::Span connection_span_;
    runtime::Duration exchange_limit_;
    std::unique_ptr<transport::Transport> transport_;
};

}  // namespace kestravo_core::devices
