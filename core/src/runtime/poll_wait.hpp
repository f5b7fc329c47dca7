#pragma once

#include "runtime/deadline.hpp"

#include <poll.h>

#include <optional>
#include <span>

namespace kestravo_core::runtime {

/// How a calling thread's wait on descriptors ended.
struct PollOutcome {
    enum class Kind : unsigned char {
        Ready,     ///< at least one descriptor has `revents` set
        TimedOut,  ///< the deadline passed first
        Woken,     ///< a signal interrupted the wait: try the operation again, then wait again
        Failed,    ///< the wait itself failed (`os_errno`); waiting again would fail the same way
    };
    Kind kind = Kind::Ready;
    int os_errno = 0;
};

/// Blocks the calling thread until one of `fds` is ready (their `revents` say which), the
/// deadline passes, a signal interrupts, or the wait fails. No deadline waits as long as it
/// takes.
PollOutcome poll_until(std::span<pollfd> fds, std::optional<Clock::time_point> deadline);

/// Whether a descriptor's `revents` say its peer went away or the descriptor failed.
inline bool revents_say_peer_gone(const pollfd& fd) {
    return (fd.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
}

}  // namespace kestravo_core::runtime
