/*
 * Binds both RAII types to one process-wide HeapTrimPolicy and calls release_free_heap whenever
 * the policy reports that a trim is due now.
 */
#include "util/heap_churn.hpp"

#include "util/platform/release_free_heap.hpp"

#include <utility>

namespace kestravo_core::util {
namespace {

/// The heap is the process's, so its policy is too.
HeapTrimPolicy& process_policy() {
    static HeapTrimPolicy policy;
    return policy;
}

}  // namespace

HeapChurnScope::HeapChurnScope() noexcept { process_policy().begin(); }

HeapChurnScope::~HeapChurnScope() {
    // False when other work is still in flight, or when a trim ran within the last interval, which
    // leaves a trim owed.
    if (process_policy().end(HeapTrimPolicy::Clock::now())) {
        platform::release_free_heap();
    }
}

std::optional<PostponedHeapTrim> PostponedHeapTrim::claim() noexcept {
    if (auto due = process_policy().claim_owed()) {
        return PostponedHeapTrim(*due);
    }
    return std::nullopt;
}

PostponedHeapTrim::PostponedHeapTrim(PostponedHeapTrim&& other) noexcept
    : due_(other.due_), claimed_(std::exchange(other.claimed_, false)) {}

PostponedHeapTrim::~PostponedHeapTrim() {
    if (claimed_) {
        process_policy().unclaim();
    }
}

void PostponedHeapTrim::run() noexcept {
    // Clearing the claim first makes a second run a no-op and stops the destructor from
    // unclaiming.
    if (!std::exchange(claimed_, false)) {
        return;
    }
    if (process_policy().claimed_due(HeapTrimPolicy::Clock::now())) {
        platform::release_free_heap();
    }
}

}  // namespace kestravo_core::util
