#pragma once

#include "devices/transport/connect_turns.hpp"
#include "devices/transport/connector.hpp"

#include <chrono>

namespace kestravo_core::devices::transport::ssh {

/// How long the greeting drain waits for the next message before it deems the device quiet.
inline constexpr std::chrono::milliseconds k_greeting_quiet_period{500};

/// Opens SSH connections: TCP, handshake, optional known_hosts check, password then
/// keyboard-interactive login, a shell on a session channel, and the greeting drained. No step
/// has a time limit of its own; the caller bounds the attempt by cancelling it, which leaves
/// no socket or session behind. Must be awaited on a strand (or a single-threaded executor).
/// A connect holds its turn through the handshake, the login and the shell request, and gives
/// it up for the greeting's quiet period, which only waits.
class SshConnector final : public transport::Connector {
public:
    /// Turns for a runtime of `worker_threads` threads (0: one per core).
    explicit SshConnector(unsigned worker_threads = 0);

    asio::awaitable<std::expected<ConnectTurn, std::string>> take_turn(
        util::Duration connect_limit) override;
    asio::awaitable<std::expected<std::unique_ptr<Transport>, std::string>> connect(
        const config::DeviceConfig& device, ConnectTurn turn) override;

private:
    ConnectTurns turns_;
};

}  // namespace kestravo_core::devices::transport::ssh
