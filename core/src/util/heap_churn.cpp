#include "util/heap_churn.hpp"

#include "util/platform/release_free_heap.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>

namespace kestravo_core::util {

namespace {

std::atomic<std::uint64_t> in_flight{0};
std::atomic<std::int64_t> last_trim_ns{0};

constexpr std::chrono::nanoseconds k_min_trim_interval = std::chrono::seconds(1);

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void return_free_pages() {
    const std::int64_t now = now_ns();
    std::int64_t last = last_trim_ns.load(std::memory_order_relaxed);
    if (last != 0 && now - last < k_min_trim_interval.count()) {
        return;
    }
    // One thread trims; the others that end a burst at the same moment have nothing to add.
    if (last_trim_ns.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
        platform::release_free_heap();
    }
}

}  // namespace

HeapChurnScope::HeapChurnScope() noexcept { in_flight.fetch_add(1, std::memory_order_relaxed); }

HeapChurnScope::~HeapChurnScope() {
    if (in_flight.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        return_free_pages();
    }
}

}  // namespace kestravo_core::util
