#include "util/platform/wipe_memory.hpp"

#include <string.h>

namespace kestravo_core::util::platform {

// glibc 2.25 and later (the portable wheels target 2.28) have explicit_bzero.
void wipe_memory(void* data, std::size_t size) noexcept { explicit_bzero(data, size); }

}  // namespace kestravo_core::util::platform
