#include "devices/transport/ssh/ssh_transport.hpp"

#include "tracing/targets.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>

namespace kestravo_core::devices::transport::ssh {
namespace {

/// libssh2 hands out at most one channel window's worth per read; this holds a few packets.
constexpr std::size_t k_read_chunk = 16 * 1024;

}  // namespace

SshTransport::SshTransport(tracing::Span span, std::unique_ptr<Session> session)
    : span_(span), session_(std::move(session)) {}

asio::awaitable<std::expected<void, TransportError>> SshTransport::send(std::string_view bytes) {
    KESTRAVO_EVENT(tracing::Level::Debug, tracing::targets::ssh, "TX",
                   tracing::field::escaped("data", bytes));
    try {
        LIBSSH2_CHANNEL* channel = session_->channel();
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            Session::Outcome outcome = co_await session_->until_done([&] {
                return libssh2_channel_write(channel, bytes.data() + sent, bytes.size() - sent);
            });
            if (outcome.cancelled) {
                session_->mark_broken();
                co_return std::unexpected(TransportError{"send cancelled"});
            }
            if (outcome.rc <= 0) {
                std::string text =
                    outcome.rc == 0 ? "the channel accepted no data" : session_->last_error();
                session_->mark_broken();
                co_return std::unexpected(TransportError{std::move(text)});
            }
            sent += static_cast<std::size_t>(outcome.rc);
        }
        co_return std::expected<void, TransportError>{};
    } catch (const std::exception& e) {
        // Raced operations must end with a value: Asio's `||` only reports a successful branch.
        session_->mark_broken();
        co_return std::unexpected(TransportError{e.what()});
    }
}

asio::awaitable<std::expected<std::size_t, TransportError>> SshTransport::recv(
    std::span<char> buffer) {
    try {
        if (pending_begin_ == pending_end_) {
            pending_begin_ = 0;
            pending_end_ = 0;
            if (pending_.size() < k_read_chunk) {
                pending_.resize(k_read_chunk);
            }
            LIBSSH2_CHANNEL* channel = session_->channel();
            Session::Outcome outcome = co_await session_->until_done(
                [&] { return libssh2_channel_read(channel, pending_.data(), pending_.size()); });
            if (outcome.cancelled) {
                session_->mark_broken();
                co_return std::unexpected(TransportError{"receive cancelled"});
            }
            if (outcome.rc <= 0) {
                // 0 is end of file or close; below 0 the channel or the connection is gone.
                if (outcome.rc < 0) {
                    session_->mark_broken();
                }
                co_return std::size_t{0};
            }
            pending_end_ = static_cast<std::size_t>(outcome.rc);
        }
        const std::size_t n = std::min(buffer.size(), pending_end_ - pending_begin_);
        std::memcpy(buffer.data(), pending_.data() + pending_begin_, n);
        pending_begin_ += n;
        KESTRAVO_EVENT(tracing::Level::Debug, tracing::targets::ssh, "RX",
                       tracing::field::decimal("len", n),
                       tracing::field::escaped("data", std::string_view(buffer.data(), n)));
        co_return n;
    } catch (const std::exception& e) {
        session_->mark_broken();
        co_return std::unexpected(TransportError{e.what()});
    }
}

}  // namespace kestravo_core::devices::transport::ssh
