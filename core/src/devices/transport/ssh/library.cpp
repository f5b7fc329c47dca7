#include "devices/transport/ssh/library.hpp"

#include <libssh2.h>

#include <mutex>

namespace kestravo_core::devices::transport::ssh {

bool initialize_library() noexcept {
    // libssh2_init is not thread-safe and must precede every other libssh2 call.
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] { ok = libssh2_init(0) == 0; });
    return ok;
}

}  // namespace kestravo_core::devices::transport::ssh
