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

#include <algorithm>
#include <chrono>
#include <utility>

namespace kestravo_core::devices::transport::ssh {
namespace {

constexpr auto k_as_tuple = asio::experimental::as_tuple(asio::use_awaitable);
using asio::experimental::deferred;
using asio::experimental::make_parallel_group;
using asio::experimental::wait_for_one;
using Direction = asio::posix::descriptor_base::wait_type;

/// How soon a wait that could not register the socket looks at it again.
constexpr std::chrono::milliseconds k_unregistered_retry{1};

/// Keeps the socket registered with the reactor for one wait, and hands it back (unclosed)
/// however the wait ends, its frame destroyed unrun included.
class Registration {
public:
    explicit Registration(asio::posix::stream_descriptor& descriptor) : descriptor_(descriptor) {}
    ~Registration() {
        if (descriptor_.is_open()) {
            descriptor_.release();
        }
    }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

private:
    asio::posix::stream_descriptor& descriptor_;
};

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

std::unique_ptr<Connection> Connection::create(asio::ip::tcp::socket socket, std::string& error) {
    // Out of the reactor from the start: the connection owns the descriptor from here on.
    asio::error_code released;
    const int fd = socket.release(released);
    if (released) {
        error = released.message();
        return nullptr;
    }
    std::unique_ptr<Connection> connection(new Connection(fd));
    // The abstract pointer is how the keyboard-interactive callback finds the password.
    connection->session_ = libssh2_session_init_ex(&allocate_block, &release_block,
                                                   &reallocate_block, connection.get());
    if (connection->session_ == nullptr) {
        error = "could not create an SSH session";
        return nullptr;
    }
    libssh2_session_set_blocking(connection->session_, 0);
    return connection;
}

Connection::~Connection() {
    if (session_ == nullptr) {
        ::close(fd_);
        return;
    }
    if (established_ && !broken_) {
        // One attempt that never waits: a peer that cannot take it at once gets the TCP close.
        libssh2_session_disconnect(session_, "");
    }
    ::shutdown(fd_, SHUT_RDWR);
    // With the socket shut down every send fails at once, so free does not answer EAGAIN; the
    // bound only guards against a libssh2 that does.
    for (int attempt = 0; attempt < 8; ++attempt) {
        if (libssh2_session_free(session_) != LIBSSH2_ERROR_EAGAIN) {
            break;
        }
    }
    // What libssh2 forgot to free goes now, and the descriptor once libssh2 no longer uses it.
    arena_.release_all();
    ::close(fd_);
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

std::optional<Connection::Wait> Connection::readiness(short revents) noexcept {
    if ((revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
        return Wait::PeerGone;
    }
    if (revents != 0) {
        return Wait::Ready;
    }
    return std::nullopt;
}

// Asio's epoll reactor is edge-triggered: a wait started just after another thread consumed
// an edge would sleep through bytes already there. So the socket is asked first, and then
// registered afresh for the wait, which makes the kernel report its current readiness at
// once. Registering takes no descriptor of its own, so running out of descriptors cannot
// turn a healthy connection into a lost one.
asio::awaitable<Connection::Wait> Connection::wait(
    std::optional<runtime::Clock::time_point> deadline) {
    pollfd poll_fd{fd_, poll_events(), 0};
    if (::poll(&poll_fd, 1, 0) > 0) {
        co_return readiness(poll_fd.revents).value_or(Wait::Ready);
    }
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, deadline.value_or(runtime::Clock::time_point::max()));
    asio::posix::stream_descriptor descriptor(executor);
    asio::error_code assigned;
    descriptor.assign(fd_, assigned);
    Registration registration(descriptor);
    bool timed_out = false;
    if (assigned) {
        // The reactor would not take the socket (no memory for its tables): look again shortly.
        timer.expires_at(std::min(timer.expiry(), runtime::Clock::now() + k_unregistered_retry));
        auto [timer_ec] = co_await timer.async_wait(k_as_tuple);
        timed_out = !timer_ec && deadline && runtime::Clock::now() >= *deadline;
    } else if ((poll_fd.events & POLLIN) != 0 && (poll_fd.events & POLLOUT) != 0) {
        auto [order, read_ec, write_ec, timer_ec] =
            co_await make_parallel_group(descriptor.async_wait(Direction::wait_read, deferred),
                                         descriptor.async_wait(Direction::wait_write, deferred),
                                         timer.async_wait(deferred))
                .async_wait(wait_for_one(), asio::use_awaitable);
        timed_out = order[0] == 2;
    } else {
        const Direction direction =
            (poll_fd.events & POLLOUT) != 0 ? Direction::wait_write : Direction::wait_read;
        auto [order, wait_ec, timer_ec] =
            co_await make_parallel_group(descriptor.async_wait(direction, deferred),
                                         timer.async_wait(deferred))
                .async_wait(wait_for_one(), asio::use_awaitable);
        timed_out = order[0] == 1;
    }
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
        co_return Wait::Cancelled;
    }
    if (timed_out) {
        co_return Wait::TimedOut;
    }
    // A wait completes alike for data and for an error or hang-up; the socket tells which.
    poll_fd.revents = 0;
    ::poll(&poll_fd, 1, 0);
    co_return readiness(poll_fd.revents).value_or(Wait::Ready);
}

}  // namespace kestravo_core::devices::transport::ssh
