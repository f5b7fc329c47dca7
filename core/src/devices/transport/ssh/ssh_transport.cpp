#include "devices/transport/ssh/ssh_transport.hpp"

#include "runtime/race_deadline.hpp"
#include "tracing/record.hpp"
#include "tracing/targets.hpp"

#include <cassert>
#include <cstring>
#include <utility>

namespace kestravo_core::devices::transport::ssh {

SshTransport::SshTransport(std::unique_ptr<Connection> connection,
                           protocol::GreetingFilter greeting)
    : connection_(std::move(connection)), greeting_(greeting) {}

IoResult SshTransport::try_send(std::string_view bytes) {
    // Once per instruction, before the first attempt, as the bytes are handed over.
    if (bytes.data() != last_tx_.data() || bytes.size() != last_tx_.size()) {
        KESTRAVO_EVENT(tracing::Level::Debug, tracing::targets::ssh, "TX",
                       tracing::field::escaped("data", bytes));
    }
    last_tx_ = bytes;
    const long rc = static_cast<long>(
        libssh2_channel_write(connection_->channel(), bytes.data(), bytes.size()));
    if (rc == LIBSSH2_ERROR_EAGAIN) {
        return Progress::would_block();
    }
    if (rc <= 0) {
        TransportError error{rc == 0 ? "the channel accepted no data" : connection_->last_error(),
                             static_cast<int>(rc)};
        connection_->mark_broken();
        return std::unexpected(std::move(error));
    }
    last_tx_ = bytes.substr(static_cast<std::size_t>(rc));
    return Progress::moved(static_cast<std::size_t>(rc));
}

IoResult SshTransport::read_channel(std::span<char> buffer) {
    // Straight into the caller's buffer: libssh2 keeps what does not fit queued in its own
    // packets, so an idle connection holds no read buffer of ours.
    const long rc = static_cast<long>(
        libssh2_channel_read(connection_->channel(), buffer.data(), buffer.size()));
    if (rc == LIBSSH2_ERROR_EAGAIN) {
        return Progress::would_block();
    }
    if (rc <= 0) {
        // 0 is end of file or close; below 0 the channel or the connection is gone.
        if (rc < 0) {
            connection_->mark_broken();
        }
        return Progress::ended();
    }
    return Progress::moved(static_cast<std::size_t>(rc));
}

IoResult SshTransport::try_recv(std::span<char> buffer) {
    IoResult received = greeting_.decided() ? read_channel(buffer) : recv_past_greeting(buffer);
    if (received && received->kind == Progress::Kind::Moved) {
        KESTRAVO_EVENT(
            tracing::Level::Debug, tracing::targets::ssh, "RX",
            tracing::field::decimal("len", received->bytes),
            tracing::field::escaped("data", std::string_view(buffer.data(), received->bytes)));
    }
    return received;
}

IoResult SshTransport::recv_past_greeting(std::span<char> buffer) {
    assert(buffer.size() > protocol::GreetingFilter::k_max_held);
    const std::size_t removed_before = greeting_.removed();
    IoResult received = read_channel_past_greeting(buffer);
    if (greeting_.removed() != removed_before) {
        KESTRAVO_EVENT(tracing::Level::Debug, tracing::targets::ssh, "discarded a late greeting",
                       tracing::field::decimal("len", greeting_.removed() - removed_before));
    }
    return received;
}

IoResult SshTransport::read_channel_past_greeting(std::span<char> buffer) {
    // Each round removes greeting bytes or holds them back, and the filter bounds both, so
    // this ends; reading on while nothing passed matters, as libssh2 may hold more already.
    for (;;) {
        const std::size_t held = greeting_.held();
        IoResult received = read_channel(buffer.subspan(held));
        if (!received || received->kind != Progress::Kind::Moved) {
            return received;
        }
        const protocol::GreetingFilter::Passed passed =
            greeting_.feed(std::string_view(buffer.data() + held, received->bytes));
        if (passed.size() == 0) {
            continue;
        }
        // What passed is a suffix of this read behind the bytes held back before it: both fit,
        // as the read left room for those.
        // An empty view may hold a null pointer, which memmove and memcpy must never be given.
        if (!passed.rest.empty()) {
            std::memmove(buffer.data() + passed.held.size(), passed.rest.data(),
                         passed.rest.size());
        }
        if (!passed.held.empty()) {
            std::memcpy(buffer.data(), passed.held.data(), passed.held.size());
        }
        return Progress::moved(passed.size());
    }
}

asio::awaitable<WaitOutcome> SshTransport::wait(
    std::optional<runtime::Clock::time_point> deadline) {
    // Awaited apart from the switch: GCC 12 miscompiles a co_await in a switch condition.
    const Connection::Wait outcome = co_await connection_->wait(deadline);
    switch (outcome) {
        case Connection::Wait::Ready: co_return WaitOutcome::Ready;
        case Connection::Wait::PeerGone: co_return WaitOutcome::PeerGone;
        case Connection::Wait::TimedOut: co_return WaitOutcome::TimedOut;
        case Connection::Wait::Cancelled: break;
    }
    // The exchange is abandoned where it waits; whoever cancelled discards the connection.
    connection_->mark_broken();
    runtime::throw_cancelled();
    co_return WaitOutcome::TimedOut;
}

}  // namespace kestravo_core::devices::transport::ssh
