#include "util/platform/wake_event.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace kestravo_core::util::platform {

// Linux: an eventfd, one descriptor and one counter; a read returns the counter and resets it.

int open_wake_event() noexcept { return ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

void signal_wake_event(int event) noexcept {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(event, &one, sizeof one);
}

void clear_wake_event(int event) noexcept {
    std::uint64_t count = 0;
    [[maybe_unused]] ssize_t drained = ::read(event, &count, sizeof count);
}

void close_wake_event(int event) noexcept { ::close(event); }

}  // namespace kestravo_core::util::platform
