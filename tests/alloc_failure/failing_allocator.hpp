#pragma once

namespace kestravo_test {

/// While one of these lives, every allocation through `operator new` on this thread throws
/// `std::bad_alloc`.
class FailingAllocations {
public:
    FailingAllocations();
    ~FailingAllocations();
    FailingAllocations(const FailingAllocations&) = delete;
    FailingAllocations& operator=(const FailingAllocations&) = delete;
};

}  // namespace kestravo_test
