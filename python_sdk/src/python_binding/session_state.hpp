#pragma once

#include "devices/registry.hpp"
#include "devices/sis_keepalive.hpp"
#include "runtime/runtime.hpp"

#include <memory>

namespace kestravo::python_binding {

/// The parts a session owns. Every part is optional so that `close` can take them all out at
/// once and tear them down while the interpreter is alive; a session missing its registry or
/// runtime is closed.
struct Kestravo {
    std::unique_ptr<kestravo_core::devices::SisKeepalive> sis_keepalive;
    std::unique_ptr<kestravo_core::devices::Registry> registry;
    std::unique_ptr<kestravo_core::runtime::Runtime> runtime;

    Kestravo() = default;
    Kestravo(Kestravo&& other) noexcept = default;
    Kestravo& operator=(Kestravo&& other) noexcept = default;
    /// Destruction keeps declaration order (C++ members alone would go in reverse), and
    /// waits for the runtime's workers without a limit. Sessions tear down explicitly first.
    ~Kestravo() { tear_down(std::chrono::nanoseconds::max()); }

    bool closed() const noexcept { return !registry || !runtime; }

    /// Tears the parts down in the one safe order: the keepalive's tasks are aborted before
    /// the devices go, and the devices (with their SSH connections) go while the runtime that
    /// serves their sockets still runs. The runtime's workers get at most `limit` to finish.
    /// Call without the interpreter lock: workers take it to log while they wind down.
    void tear_down(std::chrono::nanoseconds limit) noexcept {
        sis_keepalive.reset();
        registry.reset();
        if (runtime) {
            runtime->shutdown(limit);
            runtime.reset();
        }
    }
};

}  // namespace kestravo::python_binding
