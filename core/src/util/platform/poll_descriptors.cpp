#include "util/platform/poll_descriptors.hpp"

#include <ctime>

namespace kestravo_core::util::platform {

// Linux: ppoll, because poll's millisecond timeout would round a deadline's last fraction of
// a millisecond away and wake the caller just before it, to wait again.
int poll_descriptors(std::span<pollfd> fds, std::optional<std::chrono::nanoseconds> timeout) {
    timespec bound{};
    if (timeout) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*timeout);
        bound.tv_sec = static_cast<time_t>(seconds.count());
        bound.tv_nsec = static_cast<long>((*timeout - seconds).count());
    }
    return ::ppoll(fds.data(), static_cast<nfds_t>(fds.size()), timeout ? &bound : nullptr,
                   nullptr);
}

}  // namespace kestravo_core::util::platform
