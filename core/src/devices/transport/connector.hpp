#pragma once

#include "config/resolved_config.hpp"
#include "devices/transport/transport.hpp"
#include "runtime/fifo_semaphore.hpp"
#include "util/duration.hpp"

#include <asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>

namespace kestravo_core::devices::transport {

/// A connect's place among the connects one connector runs at once; empty when nothing bounds
/// them. Giving it up lets the next waiting connect start.
using ConnectTurn = runtime::FifoSemaphore::Permit;

/// Opens connections. Shared by every device of a registry.
class Connector {
public:
    virtual ~Connector() = default;

    /// Waits until a connect may start: a connector keeps only so many in progress at once, and
    /// the others wait in the order they asked. The text says why no turn came. Cancellable
    /// through the awaiting coroutine's cancellation slot. Unbounded unless overridden.
    virtual asio::awaitable<std::expected<ConnectTurn, std::string>> take_turn(
        util::Duration connect_limit) {
        (void)connect_limit;
        co_return ConnectTurn{};
    }

    /// A new open transport to the device, or the text that says why none was opened. The
    /// connect gives `turn` up once what remains of it is waiting (at the latest when it ends).
    /// Runs on the caller's executor; cancellable through the awaiting coroutine's cancellation
    /// slot.
    virtual asio::awaitable<std::expected<std::unique_ptr<Transport>, std::string>> connect(
        const config::DeviceConfig& device, ConnectTurn turn) = 0;
};

}  // namespace kestravo_core::devices::transport
