#include "util/platform/release_free_heap.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kestravo_core::util::platform {

void release_free_heap() noexcept {
#if defined(__GLIBC__)
    // glibc keeps what threads freed cached in their arenas; malloc_trim returns it.
    malloc_trim(0);
#endif
}

}  // namespace kestravo_core::util::platform
