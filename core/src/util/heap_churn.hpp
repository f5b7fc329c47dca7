#pragma once

namespace kestravo_core::util {

/// Marks allocation-heavy work in flight, such as an SSH handshake. When the last such work
/// of the process ends, the heap pages its temporaries freed go back to the system.
///
/// Handshakes allocate and free far more than a connection keeps, interleaved with the
/// blocks that connections do keep; glibc holds on to the freed pages, so after a thousand
/// dials about a tenth of the heap is free but resident. Trimming once a burst is over
/// costs a millisecond or two and is skipped within a second of the last trim, so a device
/// that keeps failing to connect does not make every attempt pay for it.
class HeapChurnScope {
public:
    HeapChurnScope() noexcept;
    ~HeapChurnScope();
    HeapChurnScope(const HeapChurnScope&) = delete;
    HeapChurnScope& operator=(const HeapChurnScope&) = delete;
};

}  // namespace kestravo_core::util
