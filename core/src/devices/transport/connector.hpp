#pragma once

#include "config/resolved_config.hpp"
#include "devices/transport/transport.hpp"

#include <asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>

namespace kestravo_core::devices::transport {

/// Opens connections. Stateless and shared by every device of a session.
class Connector {
public:
    virtual ~Connector() = default;
    /// A new open transport to the device, or the text that says why none was opened. Runs on
    /// the caller's executor; cancellable through the awaiting coroutine's cancellation slot.
    virtual asio::awaitable<std::expected<std::unique_ptr<Transport>, std::string>> connect(
        const config::DeviceConfig& device) = 0;
};

}  // namespace kestravo_core::devices::transport
