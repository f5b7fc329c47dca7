#include "runtime/poll_wait.hpp"

#include "util/platform/poll_descriptors.hpp"

#include <cerrno>

namespace kestravo_core::runtime {

PollOutcome poll_until(std::span<pollfd> fds, std::optional<Clock::time_point> deadline) {
    for (pollfd& fd : fds) {
        fd.revents = 0;
    }
    std::optional<std::chrono::nanoseconds> timeout;
    if (deadline) {
        timeout = time_left(*deadline, Clock::now());
    }
    const int ready = util::platform::poll_descriptors(fds, timeout);
    if (ready > 0) {
        return {PollOutcome::Kind::Ready};
    }
    if (ready == 0) {
        return {PollOutcome::Kind::TimedOut};
    }
    // Only a signal is worth another wait; anything else (too many descriptors for the
    // process's limit, no memory for the kernel's tables) would come back at once, forever.
    const int error = errno;
    return {error == EINTR ? PollOutcome::Kind::Woken : PollOutcome::Kind::Failed, error};
}

}  // namespace kestravo_core::runtime
