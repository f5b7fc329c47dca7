#include "util/heap_churn.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

namespace kestravo_core::util {
namespace {

long resident_kib() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    statm >> pages >> resident;
    return resident * 4;
}

/// Leaves about 60 MiB free but resident in the heap: freed runs of blocks kept apart by
/// blocks that stay, as handshakes leave them between the blocks of connections.
class FragmentedHeap {
public:
    FragmentedHeap() {
        constexpr std::size_t k_blocks = 16384;
        constexpr std::size_t k_block_size = 4000;
        std::vector<void*> all(k_blocks);
        for (auto& block : all) {
            block = std::malloc(k_block_size);
            std::memset(block, 0x5a, k_block_size);
        }
        for (std::size_t i = 0; i < all.size(); ++i) {
            if (i % 16 == 15) {
                kept_.push_back(all[i]);
            } else {
                std::free(all[i]);
            }
        }
    }
    ~FragmentedHeap() {
        for (void* block : kept_) {
            std::free(block);
        }
    }

private:
    std::vector<void*> kept_;
};

// The heap is trimmed when the last piece of churning work ends, not while any is still
// going (a burst of dials trims once, at its end).
TEST(HeapChurnScope, TheLastScopeToEndReturnsTheFreedPages) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || !defined(__GLIBC__)
    GTEST_SKIP() << "needs glibc's allocator";
#endif
    // Trims are at most once a second; another test may just have ended a dial.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    auto outer = std::make_unique<HeapChurnScope>();
    const FragmentedHeap heap;
    const long fragmented = resident_kib();
    { const HeapChurnScope inner; }
    EXPECT_GT(resident_kib(), fragmented - 8 * 1024) << "trimmed while work was in flight";
    outer.reset();
    EXPECT_LT(resident_kib(), fragmented - 32 * 1024) << "free pages kept after the burst";
}

}  // namespace
}  // namespace kestravo_core::util
