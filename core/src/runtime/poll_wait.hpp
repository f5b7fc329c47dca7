#pragma once

#include "runtime/deadline.hpp"

#include <poll.h>

#include <optional>
#include <span>

namespace kestravo_core::runtime {

/// Blocks the calling thread until one of `fds` is ready (their `revents` say which), or the
/// deadline passes (false). No deadline waits as long as it takes; an interrupted wait returns
/// true with no `revents` set, so the caller simply tries again.
bool poll_until(std::span<pollfd> fds, std::optional<Clock::time_point> deadline);

/// Whether a descriptor's `revents` say its peer went away or the descriptor failed.
inline bool peer_gone(const pollfd& fd) {
    return (fd.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
}

}  // namespace kestravo_core::runtime
