/*
 * Puts a Header in front of each malloc'd block and links every live block into a circular doubly
 * linked list whose sentinel is head_. That way release_all can free whatever its owner never
 * released. allocate, reallocate and release keep the list in step with malloc, realloc and free,
 * and callers only ever see the address just past the header.
 */
#include "devices/transport/ssh/arena.hpp"

#include <cstdlib>

namespace kestravo_core::devices::transport::ssh {

// Inserts the header right after the sentinel. On an empty list head_.next is &head_, so both of
// the sentinel's links end up on the new header.
void Arena::link(Header* header) noexcept {
    header->prev = &head_;
    header->next = head_.next;
    head_.next->prev = header;
    head_.next = header;
}

void Arena::unlink(Header* header) noexcept {
    header->prev->next = header->next;
    header->next->prev = header->prev;
}

void* Arena::allocate(std::size_t size) noexcept {
    auto* header = static_cast<Header*>(std::malloc(sizeof(Header) + size));
    if (header == nullptr) {
        return nullptr;
    }
    link(header);
    // The caller gets the byte after the header, which the header's max_align_t alignment keeps
    // suitably aligned.
    return header + 1;
}

void* Arena::reallocate(void* block, std::size_t size) noexcept {
    if (block == nullptr) {
        return allocate(size);
    }
    Header* old = static_cast<Header*>(block) - 1;
    // The block is unlinked first because realloc may move it, which would leave its neighbours
    // pointing at freed memory. If realloc fails, the old block is still valid and is linked back.
    unlink(old);
    auto* header = static_cast<Header*>(std::realloc(old, sizeof(Header) + size));
    if (header == nullptr) {
        link(old);
        return nullptr;
    }
    link(header);
    return header + 1;
}

void Arena::release(void* block) noexcept {
    if (block == nullptr) {
        return;
    }
    Header* header = static_cast<Header*>(block) - 1;
    unlink(header);
    std::free(header);
}

void Arena::release_all() noexcept {
    // The list is empty once the sentinel points back to itself.
    while (head_.next != &head_) {
        Header* header = head_.next;
        unlink(header);
        std::free(header);
    }
}

}  // namespace kestravo_core::devices::transport::ssh
