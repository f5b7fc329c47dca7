#pragma once

#include "devices/exchange_error.hpp"
#include "devices/transport/transport.hpp"
#include "protocol/instruction.hpp"
#include "protocol/reply_scanner.hpp"
#include "protocol/reply_value.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>

namespace kestravo_core::devices {

using ExchangeResult = std::expected<protocol::ReplyValue, ExchangeError>;

/// The send / read / decide logic of one exchange, free of waiting: `advance` moves as far as
/// the transport allows without blocking and says what it needs next; its driver waits in
/// between and owns the deadline.
///
/// First, bytes that are already there are read and discarded: they arrived while no exchange
/// was waiting (a late greeting, an unsolicited notice) and answer no instruction sent since.
/// Then the instruction's wire text is sent, and replies are read into the reply scanner until
/// it recognises a complete reply or an error line, or the channel ends.
class ExchangeMachine {
public:
    /// Size of each read.
    static constexpr std::size_t k_read_size = 1024;
    /// Where reads land. The machine keeps nothing in it from one `advance` to the next, so a
    /// caller that drives many exchanges on one thread needs only one.
    using ReadBuffer = std::array<char, k_read_size>;

    /// What `advance` got to.
    enum class Answer : std::uint8_t {
        Done,        ///< the outcome is there (`take_outcome`)
        WouldBlock,  ///< nothing can move until the transport's `poll_target` is ready
        MoreReady,   ///< bytes are still there, but this turn's reads are used up: advance
                     ///< again without waiting (the socket may look quiet: the SSH client
                     ///< already holds what it read from it)
    };

    /// Both must outlive the machine.
    ExchangeMachine(transport::Transport& transport, const protocol::Instruction& instruction)
        : transport_(transport), instruction_(instruction), scanner_(instruction.reply) {}

    Answer advance(ReadBuffer& read_buffer);
    /// The outcome, once `advance` answered `Done`.
    ExchangeResult take_outcome() { return std::move(*outcome_); }

    /// The last wait saw the peer go: if the transport still cannot move, it never will.
    void note_peer_gone() { peer_gone_ = true; }

private:
    enum class Phase : std::uint8_t { DiscardStale, Send, Read };

    Answer discard_stale(ReadBuffer& read_buffer);
    Answer send();
    Answer read(ReadBuffer& read_buffer);
    Answer finish(ExchangeResult outcome);
    Answer failed(transport::TransportError error);
    static void note_discarded(std::size_t bytes);

    transport::Transport& transport_;
    const protocol::Instruction& instruction_;
    protocol::ReplyScanner scanner_;
    std::optional<ExchangeResult> outcome_;
    /// Bytes discarded so far, logged once the discarding is over.
    std::size_t discarded_ = 0;
    Phase phase_ = Phase::DiscardStale;
    std::size_t sent_ = 0;
    bool peer_gone_ = false;
};

}  // namespace kestravo_core::devices
