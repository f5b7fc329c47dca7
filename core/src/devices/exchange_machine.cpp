#include "devices/exchange_machine.hpp"

#include "tracing/record.hpp"
#include "tracing/targets.hpp"

#include <variant>

namespace kestravo_core::devices {
namespace {

/// Reads per `advance` before the driver gets to check the deadline: a device that floods
/// cannot hold an exchange past its limit.
constexpr std::size_t k_reads_per_advance = 64;

}  // namespace

using transport::Progress;

std::optional<ExchangeResult> ExchangeMachine::advance(ReadBuffer& read_buffer) {
    switch (phase_) {
        case Phase::DiscardStale:
            if (auto outcome = discard_stale(read_buffer)) {
                return outcome;
            }
            if (!discarded_all_) {
                return std::nullopt;
            }
            phase_ = Phase::Send;
            [[fallthrough]];
        case Phase::Send:
            if (auto outcome = send()) {
                return outcome;
            }
            if (sent_ < instruction_.wire.size()) {
                return std::nullopt;
            }
            phase_ = Phase::Read;
            [[fallthrough]];
        case Phase::Read: return read(read_buffer);
    }
    return std::nullopt;
}

ExchangeResult ExchangeMachine::failed(transport::TransportError error) const {
    return std::unexpected(ExchangeError::transport_failed(instruction_.name, std::move(error)));
}

std::optional<ExchangeResult> ExchangeMachine::discard_stale(ReadBuffer& read_buffer) {
    std::size_t discarded = 0;
    for (std::size_t reads = 0;; ++reads) {
        if (reads == k_reads_per_advance) {
            note_discarded(discarded);
            return std::nullopt;
        }
        auto received = transport_.try_recv(read_buffer);
        if (!received) {
            return failed(std::move(received.error()));
        }
        if (received->kind == Progress::Kind::Ended) {
            // The connection ended while idle: nothing sent can be answered.
            return std::unexpected(ExchangeError::channel_closed(instruction_.name));
        }
        if (received->kind == Progress::Kind::WouldBlock) {
            break;
        }
        discarded += received->bytes;
    }
    note_discarded(discarded);
    discarded_all_ = true;
    return std::nullopt;
}

void ExchangeMachine::note_discarded(std::size_t bytes) {
    if (bytes != 0) {
        KESTRAVO_EVENT(tracing::Level::Debug, tracing::targets::controller, "discarded stale bytes",
                       tracing::field::decimal("len", bytes));
    }
}

std::optional<ExchangeResult> ExchangeMachine::send() {
    const std::string_view wire = instruction_.wire;
    while (sent_ < wire.size()) {
        auto progress = transport_.try_send(wire.substr(sent_));
        if (!progress) {
            return failed(std::move(progress.error()));
        }
        if (progress->kind != Progress::Kind::Moved) {
            if (peer_gone_) {
                return failed(transport::TransportError{"connection closed by the peer"});
            }
            return std::nullopt;
        }
        peer_gone_ = false;
        sent_ += progress->bytes;
    }
    return std::nullopt;
}

std::optional<ExchangeResult> ExchangeMachine::read(ReadBuffer& read_buffer) {
    for (std::size_t reads = 0; reads < k_reads_per_advance; ++reads) {
        auto received = transport_.try_recv(read_buffer);
        if (!received) {
            return failed(std::move(received.error()));
        }
        if (received->kind == Progress::Kind::Ended ||
            (received->kind == Progress::Kind::WouldBlock && peer_gone_)) {
            return std::unexpected(ExchangeError::channel_closed(instruction_.name));
        }
        if (received->kind == Progress::Kind::WouldBlock) {
            return std::nullopt;
        }
        peer_gone_ = false;
        protocol::ScanOutcome outcome =
            scanner_.feed(std::string_view(read_buffer.data(), received->bytes));
        if (auto* refusal = std::get_if<protocol::SisError>(&outcome)) {
            return std::unexpected(ExchangeError::refused(instruction_.name, *refusal));
        }
        if (auto* value = std::get_if<protocol::ReplyValue>(&outcome)) {
            return std::move(*value);
        }
    }
    return std::nullopt;
}

}  // namespace kestravo_core::devices
