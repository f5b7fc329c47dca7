#pragma once

#include <cstddef>

namespace kestravo_core::devices::transport::ssh {

/// Every block libssh2 allocates for one session, linked so that whatever is left when the
/// session is gone can be freed. libssh2 1.10 forgets some of its state when a session is
/// freed in the middle of a handshake (the key pair of a key exchange cut short by a
/// cancelled connect); without this, every such cancellation would leak.
///
/// Not thread-safe: a session is used from one strand at a time. Must not move while blocks
/// are live (they link to its list head).
class Arena {
public:
    Arena() = default;
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;
    ~Arena() { release_all(); }

    void* allocate(std::size_t size) noexcept;
    void* reallocate(void* block, std::size_t size) noexcept;
    void release(void* block) noexcept;
    /// Frees every block still live.
    void release_all() noexcept;

private:
    struct alignas(alignof(std::max_align_t)) Header {
        Header* prev;
        Header* next;
    };

    void link(Header* header) noexcept;
    static void unlink(Header* header) noexcept;

    Header head_{&head_, &head_};
};

}  // namespace kestravo_core::devices::transport::ssh
