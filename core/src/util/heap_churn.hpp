#pragma once

#include "util/heap_trim_policy.hpp"

#include <optional>

namespace kestravo_core::util {

/// Marks allocation-heavy work in flight, such as an SSH handshake. When the last such work
/// of the process ends, the heap pages its temporaries freed go back to the system.
///
/// Handshakes allocate and free far more than a connection keeps, interleaved with the
/// blocks that connections do keep; glibc holds on to the freed pages, so after a thousand
/// dials about a tenth of the heap is free but resident. Trimming once a burst is over
/// costs a millisecond or two. Within a second of the last trim it is postponed instead
/// (`PostponedHeapTrim`), so a device that keeps failing to connect does not make every
/// attempt pay for it, and the last burst of a series is still trimmed.
class HeapChurnScope {
public:
    HeapChurnScope() noexcept;
    ~HeapChurnScope();
    HeapChurnScope(const HeapChurnScope&) = delete;
    HeapChurnScope& operator=(const HeapChurnScope&) = delete;
};

/// A trim that the end of some work postponed, taken on by a caller that can wait for its
/// time without holding anything up: call `run` once `due()` has come. Destroyed unrun (its
/// runtime stopped first), the trim is owed again, for the next one to claim.
class PostponedHeapTrim {
public:
    /// The postponed trim, to one caller at a time; nothing when none is owed.
    static std::optional<PostponedHeapTrim> claim() noexcept;

    PostponedHeapTrim(PostponedHeapTrim&& other) noexcept;
    PostponedHeapTrim& operator=(PostponedHeapTrim&&) = delete;
    PostponedHeapTrim(const PostponedHeapTrim&) = delete;
    PostponedHeapTrim& operator=(const PostponedHeapTrim&) = delete;
    ~PostponedHeapTrim();

    HeapTrimPolicy::Clock::time_point due() const noexcept { return due_; }
    /// Trims, unless work is in flight again (its end decides anew).
    void run() noexcept;

private:
    explicit PostponedHeapTrim(HeapTrimPolicy::Clock::time_point due) noexcept : due_(due) {}

    HeapTrimPolicy::Clock::time_point due_;
    bool claimed_ = true;
};

}  // namespace kestravo_core::util
