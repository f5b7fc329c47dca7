#pragma once

#include <poll.h>

#include <chrono>
#include <optional>
#include <span>

namespace kestravo_core::util::platform {

/// Waits until one of `fds` is ready or `timeout` passes (none: as long as it takes), with
/// nanosecond resolution. Returns how many are ready, 0 on timeout, and -1 when a signal or
/// an error ended the wait.
int poll_descriptors(std::span<pollfd> fds, std::optional<std::chrono::nanoseconds> timeout);

}  // namespace kestravo_core::util::platform
