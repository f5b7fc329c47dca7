#pragma once

namespace kestravo_core::devices::transport::ssh {

/// Initialises libssh2 once per process; later calls do nothing. The module calls it when it
/// is imported; connecting calls it too, so a process that skipped it still works. Returns
/// false when libssh2 could not be initialised.
bool initialize_library() noexcept;

}  // namespace kestravo_core::devices::transport::ssh
