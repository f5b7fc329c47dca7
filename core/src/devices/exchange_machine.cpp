/*
 * Runs one instruction's exchange on an open transport without ever waiting. It first drains bytes
 * left from earlier exchanges, then sends the instruction's wire text, then feeds what arrives to
 * the scanner until it yields a value or a device error line. advance resumes at the stored phase;
 * a phase returning Done without an outcome hands over to the next one. Done with an outcome ends
 * the exchange, WouldBlock asks the driver to wait on the transport, and MoreReady asks for
 * another turn. The peer_gone_ flag turns a later would-block into a failure.
 */
#include "devices/exchange_machine.hpp"

#include "tracing/record.hpp"
#include "tracing/targets.hpp"

#include <variant>

namespace kestravo_core::devices {
namespace {

/// Reads per `advance`: a device that floods gives its driver a turn every so often, to check
/// the deadline and serve other exchanges.
constexpr std::size_t k_reads_per_advance = 64;

}  // namespace

using transport::Progress;

ExchangeMachine::Answer ExchangeMachine::advance(ReadBuffer& read_buffer) {
    switch (phase_) {
        case Phase::DiscardStale:
            // Done alone cannot tell the two cases apart, so the outcome is checked too: with one,
            // the connection ended or failed before anything was sent and the exchange is over.
            if (Answer answer = discard_stale(read_buffer); answer != Answer::Done || outcome_) {
                return answer;
            }
            phase_ = Phase::Send;
            [[fallthrough]];
        case Phase::Send:
            if (Answer answer = send(); answer != Answer::Done || outcome_) {
                return answer;
            }
            phase_ = Phase::Read;
            [[fallthrough]];
        case Phase::Read: return read(read_buffer);
    }
    // Reached only for a phase outside the enumerators; every listed phase returns.
    return Answer::WouldBlock;
}

ExchangeMachine::Answer ExchangeMachine::finish(ExchangeResult outcome) {
    outcome_.emplace(std::move(outcome));
    return Answer::Done;
}

ExchangeMachine::Answer ExchangeMachine::failed(transport::TransportError error) {
    return finish(
        std::unexpected(ExchangeError::transport_failed(instruction_.name, std::move(error))));
}

// `Done` without an outcome: every stale byte is gone, and the instruction can go out.
ExchangeMachine::Answer ExchangeMachine::discard_stale(ReadBuffer& read_buffer) {
    // The budget bounds one call: after 64 reads of a flooding device it returns MoreReady and
    // keeps the phase, so the next advance resumes draining.
    for (std::size_t reads = 0; reads < k_reads_per_advance; ++reads) {
        auto received = transport_.try_recv(read_buffer);
        if (!received) {
            return failed(std::move(received.error()));
        }
        if (received->kind == Progress::Kind::Ended) {
            // The connection ended while idle: nothing sent can be answered.
            return finish(std::unexpected(ExchangeError::channel_closed(instruction_.name)));
        }
        if (received->kind == Progress::Kind::WouldBlock) {
            // Logged once draining completes, with the total discarded over all advances.
            note_discarded(discarded_);
            return Answer::Done;
        }
        discarded_ += received->bytes;
    }
    return Answer::MoreReady;
}

void ExchangeMachine::note_discarded(std::size_t bytes) {
    if (bytes != 0) {
        KESTRAVO_EVENT(tracing::Level::Debug, tracing::targets::controller, "discarded stale bytes",
                       tracing::field::decimal("len", bytes));
    }
}

// `Done` without an outcome: the whole wire text is out.
ExchangeMachine::Answer ExchangeMachine::send() {
    const std::string_view wire = instruction_.wire;
    // sent_ persists across advances, so a partial send resumes at the first unsent byte; 10 bytes
    // out of a 25-byte wire leave 15 for the next try.
    while (sent_ < wire.size()) {
        auto progress = transport_.try_send(wire.substr(sent_));
        if (!progress) {
            return failed(std::move(progress.error()));
        }
        // No bytes moved; if the driver's wait already saw the peer go, waiting again cannot help,
        // so the send fails instead.
        if (progress->kind != Progress::Kind::Moved) {
            if (peer_gone_) {
                return failed(transport::TransportError{"connection closed by the peer"});
            }
            return Answer::WouldBlock;
        }
        // Bytes did move, so the peer is not gone after all and the flag is cleared.
        peer_gone_ = false;
        sent_ += progress->bytes;
    }
    return Answer::Done;
}

ExchangeMachine::Answer ExchangeMachine::read(ReadBuffer& read_buffer) {
    for (std::size_t reads = 0; reads < k_reads_per_advance; ++reads) {
        auto received = transport_.try_recv(read_buffer);
        if (!received) {
            return failed(std::move(received.error()));
        }
        // A would-block after the wait saw the peer close means no more bytes will come, so the
        // reply can never complete.
        if (received->kind == Progress::Kind::Ended ||
            (received->kind == Progress::Kind::WouldBlock && peer_gone_)) {
            return finish(std::unexpected(ExchangeError::channel_closed(instruction_.name)));
        }
        if (received->kind == Progress::Kind::WouldBlock) {
            return Answer::WouldBlock;
        }
        peer_gone_ = false;
        // Only this read's bytes are fed; an outcome that is neither alternative below means more
        // bytes are needed and the loop reads on.
        protocol::ScanOutcome outcome =
            scanner_.feed(std::string_view(read_buffer.data(), received->bytes));
        // A device error line ends the exchange as Refused, which leaves the connection open.
        if (auto* refusal = std::get_if<protocol::SisError>(&outcome)) {
            return finish(std::unexpected(ExchangeError::refused(instruction_.name, *refusal)));
        }
        if (auto* value = std::get_if<protocol::ReplyValue>(&outcome)) {
            return finish(std::move(*value));
        }
    }
    // The read budget ran out with data still arriving; the driver gets a turn to check the
    // deadline before reading on.
    return Answer::MoreReady;
}

}  // namespace kestravo_core::devices
