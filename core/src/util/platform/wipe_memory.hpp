#pragma once

#include <cstddef>

namespace kestravo_core::util::platform {

/// Zeroes `size` bytes at `data` in a way the compiler may not drop as a dead store, at
/// memset's speed: for secrets in buffers that are about to be freed or reused.
void wipe_memory(void* data, std::size_t size) noexcept;

}  // namespace kestravo_core::util::platform
