#include "devices/transport/ssh/connection.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

namespace kestravo_core::devices::transport::ssh {
namespace {

constexpr auto k_as_tuple = asio::experimental::as_tuple(asio::use_awaitable);
using asio::experimental::deferred;
using asio::experimental::make_parallel_group;
using asio::experimental::wait_for_one;

// How a wait for one direction ended: cancellation first, then the deadline, then the
// socket's own result.
Connection::Wait wait_outcome(const asio::cancellation_state& state,
                              bool timed_out,
                              const asio::error_code& ec) {
    if (state.cancelled() != asio::cancellation_type::none) {
        return Connection::Wait::Cancelled;
    }
    if (timed_out) {
        return Connection::Wait::TimedOut;
    }
    return ec ? Connection::Wait::PeerGone : Connection::Wait::Ready;
}

// Runs the readiness wait that `start` begins with a completion token (one that completes
// with an error code alone), raced against a timer when there is a deadline.
template <class Start>
asio::awaitable<Connection::Wait> wait_or_time_out(
    Start start,
    asio::any_io_executor executor,
    std::optional<runtime::Clock::time_point> deadline) {
    asio::error_code ec;
    bool timed_out = false;
    if (!deadline) {
        auto [wait_ec] = co_await start(k_as_tuple);
        ec = wait_ec;
    } else {
        asio::steady_timer timer(executor, *deadline);
        auto [order, wait_ec, timer_ec] =
            co_await make_parallel_group(start(deferred), timer.async_wait(deferred))
                .async_wait(wait_for_one(), asio::use_awaitable);
        (void)timer_ec;
        ec = wait_ec;
        timed_out = order[0] == 1;
    }
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    co_return wait_outcome(state, timed_out, ec);
}

}  // namespace

// libssh2 hands its allocator callbacks the session's abstract pointer, which is the Connection;
// the arena is reached through it.
void* Connection::allocate_block(std::size_t size, void** abstract) {
    return static_cast<Connection*>(*abstract)->arena_.allocate(size);
}

void* Connection::reallocate_block(void* block, std::size_t size, void** abstract) {
    return static_cast<Connection*>(*abstract)->arena_.reallocate(block, size);
}

void Connection::release_block(void* block, void** abstract) {
    static_cast<Connection*>(*abstract)->arena_.release(block);
}

Connection::Connection(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

std::unique_ptr<Connection> Connection::create(asio::ip::tcp::socket socket, std::string& error) {
    std::unique_ptr<Connection> session(new Connection(std::move(socket)));
    // The abstract pointer is how the keyboard-interactive callback finds the password.
    session->session_ =
        libssh2_session_init_ex(&allocate_block, &release_block, &reallocate_block, session.get());
    if (session->session_ == nullptr) {
        error = "could not create an SSH session";
        return nullptr;
    }
    libssh2_session_set_blocking(session->session_, 0);
    return session;
}

Connection::~Connection() {
    if (session_ == nullptr) {
        return;
    }
    if (established_ && !broken_) {
        // One attempt that never waits: a peer that cannot take it at once gets the TCP close.
        libssh2_session_disconnect(session_, "");
    }
    if (released_fd_ >= 0) {
        ::shutdown(released_fd_, SHUT_RDWR);
    } else {
        asio::error_code ignored;
        socket_.shutdown(asio::socket_base::shutdown_both, ignored);
    }
    // With the socket shut down every send fails at once, so free does not answer EAGAIN; the
    // bound only guards against a libssh2 that does.
    for (int attempt = 0; attempt < 8; ++attempt) {
        if (libssh2_session_free(session_) != LIBSSH2_ERROR_EAGAIN) {
            break;
        }
    }
    // What libssh2 forgot to free goes now; socket_ closes the descriptor after this body,
    // once libssh2 no longer uses it.
    arena_.release_all();
    if (released_fd_ >= 0) {
        ::close(released_fd_);
    }
}

void Connection::leave_reactor() {
    if (released_fd_ >= 0) {
        return;
    }
    asio::error_code ec;
    const int fd = socket_.release(ec);
    if (!ec) {
        released_fd_ = fd;
    }
}

short Connection::poll_events() const noexcept {
    const int directions = libssh2_session_block_directions(session_);
    short events = 0;
    if ((directions & LIBSSH2_SESSION_BLOCK_INBOUND) != 0) {
        events |= POLLIN;
    }
    if ((directions & LIBSSH2_SESSION_BLOCK_OUTBOUND) != 0) {
        events |= POLLOUT;
    }
    return events != 0 ? events : POLLIN;
}

std::string Connection::last_error() const {
    if (!peer_gone_text_.empty()) {
        return peer_gone_text_;
    }
    char* message = nullptr;
    int length = 0;
    libssh2_session_last_error(session_, &message, &length, 0);
    if (message == nullptr || length <= 0) {
        return "unknown SSH failure";
    }
    return std::string(message, static_cast<std::size_t>(length));
}

asio::awaitable<Connection::Wait> Connection::wait(
    std::optional<runtime::Clock::time_point> deadline) {
    if (released_fd_ >= 0) {
        co_return co_await wait_detached(deadline);
    }
    const int directions = libssh2_session_block_directions(session_);
    const bool inbound = (directions & LIBSSH2_SESSION_BLOCK_INBOUND) != 0;
    const bool outbound = (directions & LIBSSH2_SESSION_BLOCK_OUTBOUND) != 0;
    if (outbound && inbound && !deadline) {
        co_return co_await wait_either();
    }
    if (outbound) {
        co_return co_await wait_writable(deadline);
    }
    // No direction reported still means libssh2 waits for the peer.
    co_return co_await wait_readable(deadline);
}

// A one-byte peek instead of async_wait: Asio's epoll reactor is edge-triggered, and a wait
// started just after another thread consumed the edge would sleep through bytes already
// there. A receive tries the socket itself before it waits.
asio::awaitable<Connection::Wait> Connection::wait_readable(
    std::optional<runtime::Clock::time_point> deadline) {
    auto peek = asio::buffer(&peek_byte_, 1);
    asio::error_code ec;
    bool timed_out = false;
    if (!deadline) {
        auto [receive_ec, n] =
            co_await socket_.async_receive(peek, asio::socket_base::message_peek, k_as_tuple);
        (void)n;
        ec = receive_ec;
    } else {
        asio::steady_timer timer(socket_.get_executor(), *deadline);
        auto [order, receive_ec, n, timer_ec] =
            co_await make_parallel_group(
                socket_.async_receive(peek, asio::socket_base::message_peek, deferred),
                timer.async_wait(deferred))
                .async_wait(wait_for_one(), asio::use_awaitable);
        (void)n;
        (void)timer_ec;
        ec = receive_ec;
        timed_out = order[0] == 1;
    }
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    co_return wait_outcome(state, timed_out, ec);
}

asio::awaitable<Connection::Wait> Connection::wait_writable(
    std::optional<runtime::Clock::time_point> deadline) {
    // Asked first for the same edge-triggering reason as the peek above.
    pollfd poll_fd{fd(), POLLOUT, 0};
    if (::poll(&poll_fd, 1, 0) > 0) {
        co_return (poll_fd.revents & (POLLERR | POLLHUP)) != 0 ? Wait::PeerGone : Wait::Ready;
    }
    co_return co_await wait_or_time_out(
        [this](auto token) {
            return socket_.async_wait(asio::socket_base::wait_write, std::move(token));
        },
        socket_.get_executor(), deadline);
}

asio::awaitable<Connection::Wait> Connection::wait_either() {
    auto peek = asio::buffer(&peek_byte_, 1);
    auto [order, receive_ec, n, wait_ec] =
        co_await make_parallel_group(
            socket_.async_receive(peek, asio::socket_base::message_peek, deferred),
            socket_.async_wait(asio::socket_base::wait_write, deferred))
            .async_wait(wait_for_one(), asio::use_awaitable);
    (void)n;
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
        co_return Wait::Cancelled;
    }
    const asio::error_code& first = order[0] == 0 ? receive_ec : wait_ec;
    co_return first ? Wait::PeerGone : Wait::Ready;
}

// A descriptor registered afresh reports its current readiness at once, so the edge-triggered
// reactor cannot sleep through bytes that arrived before the wait began.
asio::awaitable<Connection::Wait> Connection::wait_detached(
    std::optional<runtime::Clock::time_point> deadline) {
    pollfd poll_fd{released_fd_, poll_events(), 0};
    if (::poll(&poll_fd, 1, 0) > 0) {
        co_return (poll_fd.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 ? Wait::PeerGone
                                                                          : Wait::Ready;
    }
    const auto direction = (poll_fd.events & POLLOUT) != 0
                               ? asio::posix::descriptor_base::wait_write
                               : asio::posix::descriptor_base::wait_read;
    // A duplicate of the descriptor, registered for this wait only and closed with it, so
    // the original stays where it is whatever happens to this frame.
    const auto executor = co_await asio::this_coro::executor;
    asio::posix::stream_descriptor descriptor(executor);
    if (const int duplicate = ::dup(released_fd_); duplicate >= 0) {
        asio::error_code assigned;
        descriptor.assign(duplicate, assigned);
        if (assigned) {
            ::close(duplicate);
        }
    }
    co_return co_await wait_or_time_out(
        [&descriptor, direction](auto token) {
            return descriptor.async_wait(direction, std::move(token));
        },
        descriptor.get_executor(), deadline);
}

}  // namespace kestravo_core::devices::transport::ssh
