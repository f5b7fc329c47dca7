// The global allocation functions of this executable, all of them on malloc and free (so the
// sanitizers see one allocator), with a switch that makes one thread's allocations fail.

#include "failing_allocator.hpp"

#include <cstdlib>
#include <new>

namespace {

// The flag is thread-local, so only the thread holding a `FailingAllocations` sees failures. Other
// threads, such as a runtime's workers, go on allocating.
thread_local bool t_failing = false;

void* allocate(std::size_t size) {
    if (t_failing) {
        throw std::bad_alloc();
    }
    // A zero-byte request asks `malloc` for one byte, so `new` of size zero still yields a
    // non-null block that can be freed.
    if (void* block = std::malloc(size != 0 ? size : 1)) {
        return block;
    }
    throw std::bad_alloc();
}

void* allocate_aligned(std::size_t size, std::align_val_t alignment) {
    if (t_failing) {
        throw std::bad_alloc();
    }
    const auto align = static_cast<std::size_t>(alignment);
    // `aligned_alloc` takes a size that is a multiple of the alignment, so the size is rounded up.
    // For example, 40 bytes at alignment 32 gives (40 + 31) / 32 * 32 = 64, and a zero size asks
    // for one alignment's worth.
    const std::size_t rounded = (size + align - 1) / align * align;
    if (void* block = std::aligned_alloc(align, rounded != 0 ? rounded : align)) {
        return block;
    }
    throw std::bad_alloc();
}

}  // namespace

namespace kestravo_test {

// A plain flag is set and cleared, not counted, so the first object to end re-enables allocation
// on its thread.
FailingAllocations::FailingAllocations() { t_failing = true; }
FailingAllocations::~FailingAllocations() { t_failing = false; }

}  // namespace kestravo_test

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
// The nothrow forms share the throwing path and turn both a switched-on failure and a real one
// into null.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    return allocate_aligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return allocate_aligned(size, alignment);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    try {
        return allocate_aligned(size, alignment);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    try {
        return allocate_aligned(size, alignment);
    } catch (...) {
        return nullptr;
    }
}

// `free` releases blocks from both `malloc` and `aligned_alloc`, so every delete form, sized,
// aligned or plain, ends in it.
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete(void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept {
    std::free(block);
}
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept {
    std::free(block);
}
