#pragma once

#include "devices/transport/connector.hpp"

#include <chrono>

namespace kestravo_core::devices::transport::ssh {

/// How long the greeting drain waits for the next message before it deems the device quiet.
inline constexpr std::chrono::milliseconds k_greeting_quiet_period{500};

/// Opens SSH connections: TCP, handshake, optional known_hosts check, password then
/// keyboard-interactive login, a shell on a session channel, and the greeting drained. No step
/// has a time limit of its own; the caller bounds the attempt by cancelling it, which leaves
/// no socket or session behind. Must be awaited on a strand (or a single-threaded executor).
class SshConnector final : public transport::Connector {
public:
    asio::awaitable<std::expected<std::unique_ptr<Transport>, std::string>> connect(
        const config::DeviceConfig& device) override;
};

}  // namespace kestravo_core::devices::transport::ssh
