#pragma once

#include "devices/transport/ssh/connection.hpp"
#include "devices/transport/transport.hpp"
#include "protocol/greeting_filter.hpp"

#include <cstddef>
#include <memory>

namespace kestravo_core::devices::transport::ssh {

/// The shell channel of one logged-in SSH session as a byte stream. Ordinary and extended data
/// arrive merged, in the order the channel delivers them; the device's greeting is not part of
/// it, even when it comes after the connect stopped waiting for it. Used by one thread at a
/// time; destroying it closes the channel, the session and the TCP connection.
class SshTransport final : public transport::Transport {
public:
    /// `greeting` has seen what the connect drained.
    SshTransport(std::unique_ptr<Connection> connection, protocol::GreetingFilter greeting);

    /// Writes channel data. Fails with libssh2's code and text.
    IoResult try_send(std::string_view bytes) override;
    /// Reads what libssh2 has for the channel. Ends once the channel has ended (end of file,
    /// close, or a lost connection); it never fails. While the greeting may still come, a
    /// buffer must be larger than `GreetingFilter::k_max_held`.
    IoResult try_recv(std::span<char> buffer) override;
    PollTarget poll_target() override { return {connection_->fd(), connection_->poll_events()}; }
    asio::awaitable<WaitOutcome> wait(std::optional<runtime::Clock::time_point> deadline) override;

private:
    /// One read from the channel into `buffer`, unfiltered and unlogged.
    IoResult read_channel(std::span<char> buffer);
    /// `try_recv` while the greeting may still come: greeting bytes are read past and said
    /// once, bytes held back earlier go first.
    IoResult recv_past_greeting(std::span<char> buffer);
    IoResult read_channel_past_greeting(std::span<char> buffer);

    /// What is left of the bytes last offered to `try_send`: offering the rest of them again
    /// continues the same send, which is shown once.
    std::string_view last_tx_;
    /// Owns the shell channel too.
    std::unique_ptr<Connection> connection_;
    protocol::GreetingFilter greeting_;
};

}  // namespace kestravo_core::devices::transport::ssh
