#include "devices/transport/ssh/ssh_connector.hpp"

#include "devices/transport/ssh/address_race.hpp"
#include "devices/transport/ssh/algorithm_offer.hpp"
#include "devices/transport/ssh/connect_failure.hpp"
#include "devices/transport/ssh/connection.hpp"
#include "devices/transport/ssh/handshake.hpp"
#include "devices/transport/ssh/host_key_preference.hpp"
#include "devices/transport/ssh/host_lookup.hpp"
#include "devices/transport/ssh/known_hosts.hpp"
#include "devices/transport/ssh/library.hpp"
#include "devices/transport/ssh/ssh_transport.hpp"
#include "protocol/greeting_filter.hpp"
#include "tracing/record.hpp"
#include "tracing/targets.hpp"
#include "util/heap_churn.hpp"
#include "util/uuid.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <poll.h>

#include <array>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

namespace kestravo_core::devices::transport::ssh {
namespace {

template <class T>
using Attempt = std::expected<T, ConnectFailure>;
using Step = Attempt<void>;

/// libssh2's report of the call that just answered `code`, copied before anything overwrites it.
ConnectFailure ssh_failure(const Connection& connection, long code) {
    return ConnectFailure::ssh(code, connection.last_error());
}

/// Runs one libssh2 call until it stops answering EAGAIN. A cancellation is the attempt's
/// failure; any other ending is the call's return code, for the caller to judge.
template <class Call>
asio::awaitable<Attempt<long>> complete(Connection& connection, Call call) {
    const Connection::Outcome outcome = co_await connection.until_done(std::move(call));
    if (outcome.cancelled) {
        co_return std::unexpected(ConnectFailure::cancelled());
    }
    co_return outcome.rc;
}

/// As `complete`, for calls where 0 (or `also_fine`) is success and any other code a failure.
template <class Call>
asio::awaitable<Step> succeed(Connection& connection, Call call, long also_fine = 0) {
    const Attempt<long> rc = co_await complete(connection, std::move(call));
    if (!rc) {
        co_return std::unexpected(rc.error());
    }
    if (*rc != 0 && *rc != also_fine) {
        co_return std::unexpected(ssh_failure(connection, *rc));
    }
    co_return Step{};
}

/// Answers every prompt of every keyboard-interactive round with the password. libssh2 frees
/// the responses with the session's allocator, so they come from it.
void answer_prompts(const char* /*name*/,
                    int /*name_len*/,
                    const char* /*instruction*/,
                    int /*instruction_len*/,
                    int num_prompts,
                    const LIBSSH2_USERAUTH_KBDINT_PROMPT* /*prompts*/,
                    LIBSSH2_USERAUTH_KBDINT_RESPONSE* responses,
                    void** abstract) {
    auto* connection = static_cast<Connection*>(*abstract);
    const std::string_view password = connection->password();
    for (int i = 0; i < num_prompts; ++i) {
        auto* text = static_cast<char*>(connection->allocate(password.size() + 1));
        if (text != nullptr) {
            std::memcpy(text, password.data(), password.size());
            text[password.size()] = '\0';
        }
        responses[i].text = text;
        responses[i].length = text != nullptr ? static_cast<unsigned int>(password.size()) : 0U;
    }
}

/// Password first; when the device refuses it, keyboard-interactive answered with it.
asio::awaitable<Step> authenticate(Connection& connection,
                                   const std::string& username,
                                   std::string_view password) {
    LIBSSH2_SESSION* raw = connection.raw();
    const auto user_length = static_cast<unsigned int>(username.size());
    Attempt<long> rc = co_await complete(connection, [&] {
        return libssh2_userauth_password_ex(raw, username.data(), user_length, password.data(),
                                            static_cast<unsigned int>(password.size()), nullptr);
    });
    if (!rc) {
        co_return std::unexpected(rc.error());
    }
    if (*rc == 0) {
        co_return Step{};
    }
    if (*rc != LIBSSH2_ERROR_AUTHENTICATION_FAILED && *rc != LIBSSH2_ERROR_PASSWORD_EXPIRED) {
        co_return std::unexpected(ssh_failure(connection, *rc));
    }
    // Not libssh2_userauth_list first: in libssh2 1.10 it leaves a stale length behind that
    // breaks a later keyboard-interactive round with a name and no prompts.
    connection.set_password(password);
    rc = co_await complete(connection, [&] {
        return libssh2_userauth_keyboard_interactive_ex(raw, username.data(), user_length,
                                                        &answer_prompts);
    });
    connection.set_password({});
    if (!rc) {
        co_return std::unexpected(rc.error());
    }
    if (*rc == LIBSSH2_ERROR_AUTHENTICATION_FAILED) {
        co_return std::unexpected(ConnectFailure::authentication_rejected());
    }
    if (*rc != 0) {
        co_return std::unexpected(ssh_failure(connection, *rc));
    }
    co_return Step{};
}

/// Opens the session channel, merges extended data into it and starts a shell. The reply to
/// the shell request is not examined: a refusal is no failure.
asio::awaitable<Step> start_shell(Connection& connection) {
    LIBSSH2_SESSION* raw = connection.raw();
    LIBSSH2_CHANNEL* channel = nullptr;
    Attempt<long> opened = co_await complete(connection, [&] {
        channel = libssh2_channel_open_session(raw);
        return channel != nullptr ? 0 : libssh2_session_last_errno(raw);
    });
    if (!opened) {
        co_return std::unexpected(opened.error());
    }
    if (channel == nullptr) {
        co_return std::unexpected(ssh_failure(connection, *opened));
    }
    connection.set_channel(channel);
    Step step = co_await succeed(connection, [&] {
        return libssh2_channel_handle_extended_data2(channel, LIBSSH2_CHANNEL_EXTENDED_DATA_MERGE);
    });
    if (!step) {
        co_return step;
    }
    co_return co_await succeed(
        connection,
        [&] { return libssh2_channel_process_startup(channel, "shell", 5, nullptr, 0); },
        LIBSSH2_ERROR_CHANNEL_REQUEST_DENIED);
}

/// Whether bytes (or the end of the stream) are waiting on the socket right now.
bool readable_now(int fd) {
    pollfd poll_fd{fd, POLLIN, 0};
    return ::poll(&poll_fd, 1, 0) > 0;
}

/// Discards what the device says until it has been quiet for the quiet period, or the
/// channel has ended (the first recv then sees the end). Every arrival restarts the period.
/// The buffer lives on this frame, which is gone once the connection is established. What was
/// discarded goes through `greeting` too, which takes whatever of the greeting comes later.
asio::awaitable<Step> drain_greeting(Connection& connection, protocol::GreetingFilter& greeting) {
    LIBSSH2_CHANNEL* channel = connection.channel();
    std::array<char, 4096> discarded;
    auto deadline = runtime::Clock::now() + k_greeting_quiet_period;
    for (;;) {
        const auto rc = libssh2_channel_read(channel, discarded.data(), discarded.size());
        if (rc > 0) {
            greeting.feed(std::string_view(discarded.data(), static_cast<std::size_t>(rc)));
            deadline = runtime::Clock::now() + k_greeting_quiet_period;
            continue;
        }
        if (rc != LIBSSH2_ERROR_EAGAIN) {
            co_return Step{};
        }
        switch (co_await connection.wait(deadline)) {
            case Connection::Wait::Cancelled:
                co_return std::unexpected(ConnectFailure::cancelled());
            case Connection::Wait::PeerGone: co_return Step{};
            case Connection::Wait::TimedOut:
                // The wire decides, not the order in which a busy runtime ran the timer and
                // the socket: bytes that are here by now arrived in time.
                if (!readable_now(connection.fd())) {
                    co_return Step{};
                }
                deadline = runtime::Clock::now() + k_greeting_quiet_period;
                break;
            case Connection::Wait::Ready:
                // Something arrived, perhaps a message that carries no data: it counts too.
                deadline = runtime::Clock::now() + k_greeting_quiet_period;
                break;
        }
    }
}

/// Handshake, host key, login, shell and greeting on a connected connection. `host` is the
/// device's host without brackets.
asio::awaitable<Step> log_in(Connection& connection,
                             const config::DeviceConfig& device,
                             const std::string& host,
                             ConnectTurn& turn,
                             protocol::GreetingFilter& greeting) {
    LIBSSH2_SESSION* raw = connection.raw();
    std::string known_hosts;
    std::string host_key_preference;
    if (device.known_hosts) {
        auto content = read_known_hosts(host, device.port, *device.known_hosts);
        if (!content) {
            co_return std::unexpected(ConnectFailure::described(std::move(content.error())));
        }
        known_hosts = std::move(*content);
        host_key_preference = ssh::host_key_preference(
            listed_key_kinds(known_hosts, known_hosts_name(host, device.port)),
            library_offer(raw).host_key);
    }
    Step step = co_await perform_handshake(connection, host_key_preference);
    if (!step) {
        co_return step;
    }
    if (device.known_hosts) {
        auto checked = check_known_host(raw, host, device.port, *device.known_hosts, known_hosts);
        if (!checked) {
            co_return std::unexpected(ConnectFailure::described(std::move(checked.error())));
        }
    }
    step = co_await authenticate(connection, device.username, device.password.reveal());
    if (!step) {
        co_return step;
    }
    step = co_await start_shell(connection);
    if (!step) {
        co_return step;
    }
    // What remains only waits: the next connect may start.
    turn.reset();
    co_return co_await drain_greeting(connection, greeting);
}

asio::awaitable<Attempt<std::unique_ptr<Transport>>> open(const config::DeviceConfig& device,
                                                          ConnectTurn& turn) {
    if (!initialize_library()) {
        co_return std::unexpected(ConnectFailure::library_unavailable());
    }
    const std::string host(unbracketed(device.host));
    Attempt<Addresses> addresses = co_await look_up(host, device.port);
    if (!addresses) {
        co_return std::unexpected(std::move(addresses.error()));
    }
    Attempt<asio::ip::tcp::socket> socket =
        co_await connect_first(interleaved_by_family(*addresses));
    if (!socket) {
        co_return std::unexpected(std::move(socket.error()));
    }
    std::string create_error;
    std::unique_ptr<Connection> connection = Connection::create(std::move(*socket), create_error);
    if (!connection) {
        co_return std::unexpected(ConnectFailure::described(std::move(create_error)));
    }

    // From here on every failure tears the connection down abortively.
    protocol::GreetingFilter greeting;
    Step step = co_await log_in(*connection, device, host, turn, greeting);
    if (!step) {
        connection->mark_broken();
        co_return std::unexpected(std::move(step.error()));
    }
    connection->mark_established();
    KESTRAVO_EVENT(tracing::Level::Info, tracing::targets::ssh, "connection established");
    co_return std::make_unique<SshTransport>(std::move(connection), greeting);
}

}  // namespace

SshConnector::SshConnector(unsigned worker_threads)
    : turns_(ConnectTurns::for_threads(worker_threads != 0 ? worker_threads
                                                           : std::thread::hardware_concurrency())) {
}

asio::awaitable<std::expected<ConnectTurn, std::string>> SshConnector::take_turn(
    util::Duration connect_limit) {
    co_return co_await turns_.take(connect_limit);
}

asio::awaitable<std::expected<std::unique_ptr<Transport>, std::string>> SshConnector::connect(
    const config::DeviceConfig& device, ConnectTurn turn) {
    [[maybe_unused]] const tracing::Span span = KESTRAVO_SPAN(
        tracing::Level::Debug, tracing::targets::ssh, "Connecting to get an SSH transport",
        tracing::field::plain("connection_id", util::new_uuid_v4()),
        tracing::field::plain("id", device.id), tracing::field::plain("host", device.host),
        tracing::field::decimal("port", device.port));
    // A handshake's temporaries outweigh what the connection keeps.
    const util::HeapChurnScope handshake_churn;
    try {
        auto opened = co_await open(device, turn);
        if (!opened) {
            co_return std::unexpected(opened.error().message());
        }
        co_return std::move(*opened);
    } catch (const std::system_error& e) {
        // Asio creates its reactor's descriptors on first use and throws when it cannot.
        if (e.code().category() == std::system_category()) {
            co_return std::unexpected(ConnectFailure::system(e.code().value()).message());
        }
        co_return std::unexpected(std::string(e.what()));
    } catch (const std::exception& e) {
        // Raced operations must end with a value: Asio's `||` only reports a successful branch.
        co_return std::unexpected(std::string(e.what()));
    }
}

}  // namespace kestravo_core::devices::transport::ssh
