#include "devices/controller.hpp"

#include "protocol/reply_scanner.hpp"
#include "runtime/race_deadline.hpp"
#include "tracing/targets.hpp"
#include "util/uuid.hpp"

#include <asio/cancellation_state.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/this_coro.hpp>

#include <array>
#include <variant>

namespace kestravo_core::devices {
namespace {

/// A transport failure seen after the deadline (or the caller) asked the exchange to stop is
/// that stop, not a broken connection.
asio::awaitable<void> rethrow_if_cancelled() {
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
        runtime::throw_cancelled();
    }
    co_return;
}

}  // namespace

Controller Controller::create(std::unique_ptr<transport::Transport> transport,
                              runtime::Duration exchange_limit) {
    tracing::Span span = transport->span();
    return Controller(span, exchange_limit, std::move(transport));
}

asio::awaitable<ExchangeResult> Controller::exchange(const protocol::Instruction& instruction) {
    // The facade keeps no span context, so the connection span is held but not linked.
    [[maybe_unused]] tracing::Span span = KESTRAVO_SPAN(
        tracing::Level::Debug,
        tracing::targets::controller,
        "exchange",
        tracing::field::plain("exchange_id", util::new_uuid_v4()),
        tracing::field::plain("instruction", instruction.name));

    auto outcome = co_await runtime::race_deadline(send_and_read(instruction),
                                                   runtime::deadline_after(exchange_limit_));
    if (!outcome) {
        co_return std::unexpected(ExchangeError::timed_out(instruction.name, exchange_limit_));
    }
    co_return std::move(*outcome);
}

asio::awaitable<ExchangeResult> Controller::send_and_read(
    const protocol::Instruction& instruction) {
    if (auto sent = co_await transport_->send(instruction.wire); !sent) {
        co_await rethrow_if_cancelled();
        co_return std::unexpected(
            ExchangeError::transport_failed(instruction.name, std::move(sent.error())));
    }

    // The scanner holds the reply received so far and re-examines it incrementally; both go
    // with this exchange.
    protocol::ReplyScanner scanner(instruction.reply);
    std::array<char, k_read_size> buffer;
    for (;;) {
        auto received = co_await transport_->recv(buffer);
        if (!received) {
            co_await rethrow_if_cancelled();
            co_return std::unexpected(
                ExchangeError::transport_failed(instruction.name, std::move(received.error())));
        }
        if (*received == 0) {
            co_await rethrow_if_cancelled();
            co_return std::unexpected(ExchangeError::channel_closed(instruction.name));
        }
        protocol::ScanOutcome outcome =
            scanner.feed(std::string_view(buffer.data(), *received));
        if (auto* refusal = std::get_if<protocol::SisError>(&outcome)) {
            co_return std::unexpected(ExchangeError::refused(instruction.name, *refusal));
        }
        if (auto* value = std::get_if<protocol::ReplyValue>(&outcome)) {
            co_return std::move(*value);
        }
    }
}

}  // namespace kestravo_core::devices
