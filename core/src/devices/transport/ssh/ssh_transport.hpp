#pragma once

#include "devices/transport/ssh/connection.hpp"
#include "devices/transport/transport.hpp"

#include <cstddef>
#include <memory>

namespace kestravo_core::devices::transport::ssh {

/// The shell channel of one logged-in SSH session as a byte stream. Ordinary and extended data
/// arrive merged, in the order the channel delivers them. Used by one thread at a time;
/// destroying it closes the channel, the session and the TCP connection.
class SshTransport final : public transport::Transport {
public:
    explicit SshTransport(std::unique_ptr<Connection> connection);

    /// Writes channel data. Fails with libssh2's code and text.
    IoResult try_send(std::string_view bytes) override;
    /// Reads what libssh2 has for the channel. Ends once the channel has ended (end of file,
    /// close, or a lost connection); it never fails.
    IoResult try_recv(std::span<char> buffer) override;
    PollTarget poll_target() override { return {connection_->fd(), connection_->poll_events()}; }
    asio::awaitable<WaitOutcome> wait(std::optional<runtime::Clock::time_point> deadline) override;

private:
    /// What is left of the bytes last offered to `try_send`: offering the rest of them again
    /// continues the same send, which is shown once.
    std::string_view last_tx_;
    /// Owns the shell channel too.
    std::unique_ptr<Connection> connection_;
};

}  // namespace kestravo_core::devices::transport::ssh
