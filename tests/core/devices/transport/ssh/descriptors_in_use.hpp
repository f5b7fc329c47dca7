#pragma once

#include <sys/resource.h>

#include <string>
#include <vector>

namespace kestravo_test {

/// Every descriptor the process may open is in use while this lives: the open-file limit is
/// lowered to a little above the highest descriptor open now (so that filling the rest takes
/// a few opens, not a million), and the rest are taken by /dev/null. Destruction closes them
/// and restores the limit.
class DescriptorsInUse {
public:
    DescriptorsInUse();
    ~DescriptorsInUse();
    DescriptorsInUse(const DescriptorsInUse&) = delete;
    DescriptorsInUse& operator=(const DescriptorsInUse&) = delete;

    /// Why the state could not be made; empty when it was.
    const std::string& failure() const { return failure_; }
    /// The errno of the open that found no descriptor left (EMFILE when the limit bit).
    int open_errno() const { return open_errno_; }

    /// Closes the descriptors taken, leaving the lowered limit in place until destruction.
    void release();

private:
    rlimit original_{};
    bool lowered_ = false;
    std::vector<int> taken_;
    int open_errno_ = 0;
    std::string failure_;
};

}  // namespace kestravo_test
