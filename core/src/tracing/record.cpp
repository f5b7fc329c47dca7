/*
 * Hands out span ids starting at 1, leaving 0 for an unrecorded span.
 */
#include "tracing/record.hpp"

#include <atomic>

namespace kestravo_core::tracing {

std::uint64_t next_span_id() noexcept {
    static std::atomic<std::uint64_t> counter{0};
    return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace kestravo_core::tracing
