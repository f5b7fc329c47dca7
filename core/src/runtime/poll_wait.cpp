#include "runtime/poll_wait.hpp"

#include "util/platform/poll_descriptors.hpp"

namespace kestravo_core::runtime {

bool poll_until(std::span<pollfd> fds, std::optional<Clock::time_point> deadline) {
    for (pollfd& fd : fds) {
        fd.revents = 0;
    }
    std::optional<std::chrono::nanoseconds> timeout;
    if (deadline) {
        timeout = time_left(*deadline, Clock::now());
    }
    const int ready = util::platform::poll_descriptors(fds, timeout);
    if (ready < 0) {
        // Interrupted by a signal: the caller tries its operation again, and waits again.
        return true;
    }
    return ready > 0;
}

}  // namespace kestravo_core::runtime
