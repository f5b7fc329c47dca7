#pragma once

#include "devices/transport/ssh/session.hpp"
#include "devices/transport/transport.hpp"

#include <cstddef>
#include <memory>
#include <vector>

namespace kestravo_core::devices::transport::ssh {

/// The shell channel of one logged-in SSH session as a byte stream. Ordinary and extended data
/// arrive merged, in the order the channel delivers them. Must be used from one strand;
/// destroying it closes the channel, the session and the TCP connection.
class SshTransport final : public transport::Transport {
public:
    SshTransport(tracing::Span span, std::unique_ptr<Session> session);

    /// Writes every byte as channel data. Fails with libssh2's text; a cancelled send leaves
    /// the transport unusable.
    asio::awaitable<std::expected<void, TransportError>> send(std::string_view bytes) override;
    /// Hands out bytes already received before it waits for more. Returns 0 once the channel
    /// has ended (end of file, close, or a lost connection); it fails only when cancelled.
    asio::awaitable<std::expected<std::size_t, TransportError>> recv(
        std::span<char> buffer) override;
    tracing::Span span() const override { return span_; }

private:
    tracing::Span span_;
    /// Received and not yet handed out: [pending_begin_, pending_end_) of pending_.
    std::vector<char> pending_;
    std::size_t pending_begin_ = 0;
    std::size_t pending_end_ = 0;
    /// Owns the shell channel too.
    std::unique_ptr<Session> session_;
};

}  // namespace kestravo_core::devices::transport::ssh
