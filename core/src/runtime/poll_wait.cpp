#include "runtime/poll_wait.hpp"

#include <chrono>
#include <ctime>

namespace kestravo_core::runtime {

bool poll_until(std::span<pollfd> fds, std::optional<Clock::time_point> deadline) {
    for (pollfd& fd : fds) {
        fd.revents = 0;
    }
    timespec timeout{};
    timespec* bound = nullptr;
    if (deadline) {
        const auto left = time_left(*deadline, Clock::now());
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
        timeout.tv_sec = static_cast<time_t>(seconds.count());
        timeout.tv_nsec = static_cast<long>((left - seconds).count());
        bound = &timeout;
    }
    const int ready = ::ppoll(fds.data(), static_cast<nfds_t>(fds.size()), bound, nullptr);
    if (ready < 0) {
        // Interrupted by a signal: the caller tries its operation again, and waits again.
        return true;
    }
    return ready > 0;
}

}  // namespace kestravo_core::runtime
