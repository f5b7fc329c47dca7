/*
 * Lowers the soft open-file limit to 16 above the highest descriptor listed in /proc/self/fd, then
 * opens /dev/null until open fails, keeping every descriptor it got. Each failed step stops
 * construction early and records why in failure_. release closes the kept descriptors, and the
 * destructor also puts the original limit back, but only when it was lowered.
 */
#include "descriptors_in_use.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

namespace kestravo_test {

DescriptorsInUse::DescriptorsInUse() {
    if (::getrlimit(RLIMIT_NOFILE, &original_) != 0) {
        failure_ = "getrlimit failed";
        return;
    }
    int highest = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        highest = std::max(highest, std::stoi(entry.path().filename().string()));
    }
    rlimit lowered = original_;
    lowered.rlim_cur = static_cast<rlim_t>(highest) + 16;
    // When the current soft limit is already at or below highest + 16, the "lowered" limit would
    // be a raise, so it stops here.
    if (lowered.rlim_cur > original_.rlim_cur) {
        failure_ = "the open-file limit is already too low to lower";
        return;
    }
    if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) {
        failure_ = "setrlimit failed";
        return;
    }
    lowered_ = true;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
        taken_.push_back(fd);
    }
    open_errno_ = errno;
}

DescriptorsInUse::~DescriptorsInUse() {
    release();
    if (lowered_) {
        ::setrlimit(RLIMIT_NOFILE, &original_);
    }
}

void DescriptorsInUse::release() {
    for (int fd : taken_) {
        ::close(fd);
    }
    taken_.clear();
}

}  // namespace kestravo_test
