#pragma once

#include "devices/transport/ssh/arena.hpp"
#include "runtime/deadline.hpp"

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <libssh2.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kestravo_core::devices::transport::ssh {

class ServerPreamble;

/// One libssh2 session in non-blocking mode on a TCP socket that Asio connected, with the
/// shell channel once it is open. libssh2 never blocks: when it answers EAGAIN we suspend on
/// the socket in the direction it asks for.
///
/// The socket stays out of the runtime's reactor: a calling thread polls it itself, so replies
/// to its calls never wake a runtime thread. A coroutine's wait (`wait`) registers it with the
/// reactor for that wait alone.
///
/// libssh2 allocates through the session's `Arena`, so nothing it forgets outlives the session.
/// Teardown is by destruction. An established session that never failed says goodbye with one
/// non-blocking SSH disconnect; any other is torn down abortively. Either
/// way the socket is shut down before libssh2 frees the session (a free on a live non-blocking
/// session can answer EAGAIN and leak), and the descriptor is closed only after that.
class Connection {
public:
    /// How a wait for the socket ended.
    enum class Wait {
        Ready,      ///< the socket is ready (or may be): call libssh2 again
        PeerGone,   ///< the peer closed or reset the TCP connection
        TimedOut,   ///< the deadline passed first
        Cancelled,  ///< the awaiting coroutine was cancelled
    };

    /// The result of a libssh2 call run to completion: its return code, or cancellation.
    struct Outcome {
        long rc = 0;
        bool cancelled = false;
    };

    /// Wraps a connected socket. Fails with a text when libssh2 cannot create a session.
    static std::unique_ptr<Connection> create(asio::ip::tcp::socket socket, std::string& error);

    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    LIBSSH2_SESSION* raw() const noexcept { return session_; }
    int fd() const noexcept { return fd_; }

    /// What a poll must watch for the direction libssh2 last blocked on (none reported still
    /// means libssh2 waits for the peer).
    short poll_events() const noexcept;

    /// The shell channel, owned by the session (libssh2 frees it with the session).
    LIBSSH2_CHANNEL* channel() const noexcept { return channel_; }
    void set_channel(LIBSSH2_CHANNEL* channel) noexcept { channel_ = channel; }

    /// libssh2's text for the last failure. Copy it at once: the next call overwrites it.
    std::string last_error() const;

    /// The password the keyboard-interactive callback answers with; set only while
    /// authenticating (the callback finds the session through libssh2's abstract pointer).
    void set_password(std::string_view password) noexcept { password_ = password; }
    std::string_view password() const noexcept { return password_; }

    /// Where the socket callbacks of a watched handshake record what the server says
    /// (`HandshakeWatch`); null otherwise.
    ServerPreamble* preamble() const noexcept { return preamble_; }
    void set_preamble(ServerPreamble* preamble) noexcept { preamble_ = preamble; }

    /// Memory that libssh2 will free itself (keyboard-interactive responses) must come from
    /// here, since the session allocates through its arena.
    void* allocate(std::size_t size) noexcept { return arena_.allocate(size); }

    /// Logged in with a shell: from now on the destructor says goodbye, unless...
    void mark_established() noexcept { established_ = true; }
    /// ...an operation failed or was cancelled, leaving the protocol state in doubt.
    void mark_broken() noexcept { broken_ = true; }

    /// Suspends until the socket is ready in the direction libssh2 last blocked on, the peer
    /// goes away, the deadline (if any) passes, or the coroutine is cancelled. The one way a
    /// coroutine waits for the socket, whatever it is doing (handshake, greeting, exchange).
    asio::awaitable<Wait> wait(std::optional<runtime::Clock::time_point> deadline = std::nullopt);

    /// Calls `call` until it stops answering EAGAIN, waiting on the socket in between.
    template <class Call>
    asio::awaitable<Outcome> until_done(Call call) {
        bool peer_gone = false;
        for (;;) {
            long rc = static_cast<long>(call());
            if (rc != LIBSSH2_ERROR_EAGAIN) {
                co_return Outcome{rc, false};
            }
            if (peer_gone) {
                // The socket reported end of stream, yet libssh2 still waits for bytes:
                // none will come, and waiting again would spin.
                peer_gone_text_ = "connection closed by the peer";
                mark_broken();
                co_return Outcome{LIBSSH2_ERROR_SOCKET_DISCONNECT, false};
            }
            Wait outcome = co_await wait();
            if (outcome == Wait::Cancelled) {
                co_return Outcome{LIBSSH2_ERROR_EAGAIN, true};
            }
            peer_gone = outcome == Wait::PeerGone;
        }
    }

private:
    explicit Connection(int fd) : fd_(fd) {}

    static void* allocate_block(std::size_t size, void** abstract);
    static void* reallocate_block(void* block, std::size_t size, void** abstract);
    static void release_block(void* block, void** abstract);

    /// What the socket's `revents` say, or nothing when it is not ready.
    static std::optional<Wait> readiness(short revents) noexcept;

    /// Declared first so that it is destroyed last, after libssh2 let go of its blocks.
    Arena arena_;
    /// The TCP socket, owned: closed last, once libssh2 no longer uses it.
    int fd_;
    LIBSSH2_SESSION* session_ = nullptr;
    LIBSSH2_CHANNEL* channel_ = nullptr;
    std::string_view password_;
    ServerPreamble* preamble_ = nullptr;
    std::string peer_gone_text_;
    bool established_ = false;
    bool broken_ = false;
};

}  // namespace kestravo_core::devices::transport::ssh
