#pragma once

#include "runtime/deadline.hpp"

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestravo_core::devices::transport {

/// A failure to move bytes. The SSH client's code and text, the operating system's errno and
/// our own words are kept apart; `message` renders them into the one text callers show.
struct TransportError {
    /// Our words, or the SSH client's text when it failed.
    std::string text;
    /// The SSH client's error code (0 when it was not the SSH client that failed).
    int ssh_code = 0;
    /// The operating system's errno (0 when none applies).
    int os_errno = 0;
    /// Our side could not wait for the connection (the operating system refused the wait
    /// itself); the connection was not seen to fail and stays usable.
    bool wait_failed = false;

    std::string message() const { return "transport i/o error: " + text; }
};

/// What a non-blocking operation did.
struct Progress {
    enum class Kind : std::uint8_t {
        Moved,       ///< `bytes` bytes were sent or received (never 0)
        WouldBlock,  ///< nothing can move until the transport is ready again
        Ended,       ///< the stream has ended (receive only)
    };
    Kind kind = Kind::WouldBlock;
    std::size_t bytes = 0;

    static Progress moved(std::size_t n) { return {Kind::Moved, n}; }
    static Progress would_block() { return {Kind::WouldBlock, 0}; }
    static Progress ended() { return {Kind::Ended, 0}; }
};

using IoResult = std::expected<Progress, TransportError>;

/// What a poll for the transport must watch: a descriptor and `poll` events.
struct PollTarget {
    int fd = -1;
    short events = 0;
};

/// How a wait for the transport ended.
enum class WaitOutcome : std::uint8_t {
    Ready,     ///< try the operation again
    PeerGone,  ///< the peer closed or reset the connection: try once more, then give up
    TimedOut,  ///< the deadline passed first
};

/// An open byte stream to one device, used by one caller at a time (the device's exchange lock
/// guarantees it), from any thread. Every operation is non-blocking; a caller that is told
/// `WouldBlock` waits for `poll_target` itself (a calling thread) or awaits `wait` (a coroutine
/// on the runtime), then tries again.
class Transport {
public:
    virtual ~Transport() = default;
    /// Sends a prefix of `bytes` without waiting.
    virtual IoResult try_send(std::string_view bytes) = 0;
    /// Places up to `buffer.size()` received bytes at its start without waiting. Bytes are
    /// delivered in arrival order.
    virtual IoResult try_recv(std::span<char> buffer) = 0;
    /// What the operation that last answered `WouldBlock` waits for.
    virtual PollTarget poll_target() = 0;
    /// The same wait as a coroutine on the runtime, bounded by `deadline` (if any). Throws when
    /// the awaiting coroutine is cancelled; the transport must then be discarded.
    virtual asio::awaitable<WaitOutcome> wait(
        std::optional<runtime::Clock::time_point> deadline) = 0;
};

}  // namespace kestravo_core::devices::transport
