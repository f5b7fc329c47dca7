#pragma once

namespace kestravo_core::util::platform {

/// Hands the free pages of every allocator arena back to the system, where the allocator
/// keeps them otherwise; does nothing where it does not (or cannot be asked to).
void release_free_heap() noexcept;

}  // namespace kestravo_core::util::platform
