#pragma once

#include "devices/registry.hpp"
#include "devices/sis_keepalive.hpp"
#include "runtime/runtime.hpp"

#include <chrono>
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

    /// Tears the parts down in the one safe order, all within `limit`: the keepalive's tasks
    /// are aborted and waited for (each lets go of its device and of any connection it was
    /// using), then the devices go, closing their SSH connections on this thread while the
    /// runtime that serves them still runs, and the runtime's workers get what is left of the
    /// limit to finish. Call without the interpreter lock: workers take it to log while they
    /// wind down.
    void tear_down(std::chrono::nanoseconds limit) noexcept {
        const auto started = std::chrono::steady_clock::now();
        auto left = [&] {
            if (limit == std::chrono::nanoseconds::max()) {
                return limit;
            }
            const auto spent = std::chrono::steady_clock::now() - started;
            return spent >= limit ? std::chrono::nanoseconds::zero() : limit - spent;
        };
        if (sis_keepalive) {
            sis_keepalive->abort_all();
            // Tasks end on the runtime's threads; without a runtime nothing would end them.
            if (runtime) {
                sis_keepalive->wait_ended(left());
            }
            sis_keepalive.reset();
        }
        registry.reset();
        if (runtime) {
            runtime->shutdown(left());
            runtime.reset();
        }
    }
};

}  // namespace kestravo::python_binding
