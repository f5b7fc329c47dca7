#include "devices/transport/ssh/ssh_connector.hpp"

#include "devices/transport/ssh/known_hosts.hpp"
#include "devices/transport/ssh/library.hpp"
#include "devices/transport/ssh/session.hpp"
#include "devices/transport/ssh/ssh_transport.hpp"
#include "devices/transport/ssh/system_error_text.hpp"
#include "tracing/targets.hpp"
#include "util/uuid.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <array>
#include <cstring>
#include <exception>
#include <utility>

namespace kestravo_core::devices::transport::ssh {
namespace {

using ConnectResult = std::expected<std::unique_ptr<Transport>, std::string>;
using Endpoints = asio::ip::tcp::resolver::results_type;

constexpr auto k_as_tuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr const char* k_cancelled = "connect attempt cancelled";

// Not an awaitable of its own: co_await on an awaitable throws once cancellation was asked.
bool cancelled(const asio::cancellation_state& state) {
    return state.cancelled() != asio::cancellation_type::none;
}

std::string error_code_text(const asio::error_code& ec) {
    if (ec.category() == asio::error::get_system_category()) {
        return system_error_text(ec.value());
    }
    return ec.message();
}

/// A lookup the caller can walk away from. Asio runs getaddrinfo on a thread of its own that
/// cancellation cannot interrupt, so the state lives on the heap until the lookup ends, while
/// the caller only waits on a timer that the lookup's completion cancels.
struct Lookup {
    explicit Lookup(const asio::any_io_executor& executor)
        : resolver(executor), finished_signal(executor, runtime::Clock::time_point::max()) {}
    asio::ip::tcp::resolver resolver;
    asio::steady_timer finished_signal;
    asio::error_code ec;
    Endpoints endpoints;
    bool finished = false;
};

asio::awaitable<std::expected<Endpoints, std::string>> resolve(const std::string& host,
                                                               std::uint16_t port) {
    auto executor = co_await asio::this_coro::executor;
    auto lookup = std::make_shared<Lookup>(executor);
    lookup->resolver.async_resolve(
        host, std::to_string(static_cast<unsigned>(port)),
        asio::ip::resolver_base::numeric_service,
        [lookup](const asio::error_code& ec, Endpoints endpoints) {
            lookup->ec = ec;
            lookup->endpoints = std::move(endpoints);
            lookup->finished = true;
            lookup->finished_signal.cancel();
        });
    co_await lookup->finished_signal.async_wait(k_as_tuple);
    if (cancelled(co_await asio::this_coro::cancellation_state)) {
        lookup->resolver.cancel();
        co_return std::unexpected(std::string(k_cancelled));
    }
    if (!lookup->finished || lookup->ec || lookup->endpoints.empty()) {
        co_return std::unexpected(std::string("could not resolve to any address"));
    }
    co_return std::move(lookup->endpoints);
}

/// Tries each address in turn; fails with the last address's error.
asio::awaitable<std::expected<asio::ip::tcp::socket, std::string>> connect_tcp(
    const Endpoints& endpoints) {
    auto executor = co_await asio::this_coro::executor;
    asio::ip::tcp::socket socket(executor);
    asio::error_code last;
    for (const auto& entry : endpoints) {
        asio::error_code ignored;
        socket.close(ignored);
        auto [ec] = co_await socket.async_connect(entry.endpoint(), k_as_tuple);
        if (cancelled(co_await asio::this_coro::cancellation_state)) {
            co_return std::unexpected(std::string(k_cancelled));
        }
        if (!ec) {
            asio::error_code option_ec;
            socket.set_option(asio::ip::tcp::no_delay(true), option_ec);
            if (!option_ec) {
                // libssh2 calls send and recv itself and must never block in them.
                socket.native_non_blocking(true, option_ec);
            }
            if (option_ec) {
                co_return std::unexpected(error_code_text(option_ec));
            }
            co_return std::move(socket);
        }
        last = ec;
    }
    co_return std::unexpected(error_code_text(last));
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
    auto* session = static_cast<Session*>(*abstract);
    const std::string_view password = session->password();
    for (int i = 0; i < num_prompts; ++i) {
        auto* text = static_cast<char*>(session->allocate(password.size() + 1));
        if (text != nullptr) {
            std::memcpy(text, password.data(), password.size());
            text[password.size()] = '\0';
        }
        responses[i].text = text;
        responses[i].length = text != nullptr ? static_cast<unsigned int>(password.size()) : 0U;
    }
}

/// Password first; when the device refuses it, keyboard-interactive answered with it.
asio::awaitable<std::expected<void, std::string>> authenticate(Session& session,
                                                               const std::string& username,
                                                               std::string_view password) {
    LIBSSH2_SESSION* raw = session.raw();
    const auto user_length = static_cast<unsigned int>(username.size());
    Session::Outcome outcome = co_await session.until_done([&] {
        return libssh2_userauth_password_ex(raw, username.data(), user_length, password.data(),
                                            static_cast<unsigned int>(password.size()), nullptr);
    });
    if (outcome.cancelled) {
        co_return std::unexpected(std::string(k_cancelled));
    }
    if (outcome.rc == 0) {
        co_return std::expected<void, std::string>{};
    }
    if (outcome.rc != LIBSSH2_ERROR_AUTHENTICATION_FAILED &&
        outcome.rc != LIBSSH2_ERROR_PASSWORD_EXPIRED) {
        co_return std::unexpected(session.last_error());
    }
    // Not libssh2_userauth_list first: in libssh2 1.10 it leaves a stale length behind that
    // breaks a later keyboard-interactive round with a name and no prompts.
    session.set_password(password);
    outcome = co_await session.until_done([&] {
        return libssh2_userauth_keyboard_interactive_ex(raw, username.data(), user_length,
                                                        &answer_prompts);
    });
    session.set_password({});
    if (outcome.cancelled) {
        co_return std::unexpected(std::string(k_cancelled));
    }
    if (outcome.rc == 0) {
        co_return std::expected<void, std::string>{};
    }
    if (outcome.rc == LIBSSH2_ERROR_AUTHENTICATION_FAILED) {
        co_return std::unexpected(std::string("password authentication rejected"));
    }
    co_return std::unexpected(session.last_error());
}

/// Opens the session channel, merges extended data into it and starts a shell. The reply to
/// the shell request is not examined: a refusal is no failure.
asio::awaitable<std::expected<void, std::string>> start_shell(Session& session) {
    LIBSSH2_SESSION* raw = session.raw();
    LIBSSH2_CHANNEL* channel = nullptr;
    Session::Outcome outcome = co_await session.until_done([&] {
        channel = libssh2_channel_open_session(raw);
        return channel != nullptr ? 0 : libssh2_session_last_errno(raw);
    });
    if (outcome.cancelled) {
        co_return std::unexpected(std::string(k_cancelled));
    }
    if (channel == nullptr) {
        co_return std::unexpected(session.last_error());
    }
    session.set_channel(channel);
    outcome = co_await session.until_done([&] {
        return libssh2_channel_handle_extended_data2(channel,
                                                     LIBSSH2_CHANNEL_EXTENDED_DATA_MERGE);
    });
    if (outcome.cancelled) {
        co_return std::unexpected(std::string(k_cancelled));
    }
    if (outcome.rc != 0) {
        co_return std::unexpected(session.last_error());
    }
    outcome = co_await session.until_done(
        [&] { return libssh2_channel_process_startup(channel, "shell", 5, nullptr, 0); });
    if (outcome.cancelled) {
        co_return std::unexpected(std::string(k_cancelled));
    }
    if (outcome.rc != 0 && outcome.rc != LIBSSH2_ERROR_CHANNEL_REQUEST_DENIED) {
        co_return std::unexpected(session.last_error());
    }
    co_return std::expected<void, std::string>{};
}

/// Discards what the device says until it has been quiet for the quiet period, or the
/// channel has ended (the first recv then sees the end). Every arrival restarts the period.
asio::awaitable<bool> drain_greeting(Session& session) {
    LIBSSH2_CHANNEL* channel = session.channel();
    std::array<char, 4096> discarded;
    auto deadline = runtime::Clock::now() + k_greeting_quiet_period;
    for (;;) {
        const auto rc = libssh2_channel_read(channel, discarded.data(), discarded.size());
        if (rc > 0) {
            deadline = runtime::Clock::now() + k_greeting_quiet_period;
            continue;
        }
        if (rc != LIBSSH2_ERROR_EAGAIN) {
            co_return true;
        }
        const Session::Wait outcome = co_await session.wait(deadline);
        switch (outcome) {
            case Session::Wait::Cancelled: co_return false;
            case Session::Wait::TimedOut:
            case Session::Wait::PeerGone: co_return true;
            case Session::Wait::Ready:
                // Something arrived, perhaps a message that carries no data: it counts too.
                deadline = runtime::Clock::now() + k_greeting_quiet_period;
                break;
        }
    }
}

asio::awaitable<ConnectResult> open(const config::DeviceConfig& device, tracing::Span span) {
    if (!initialize_library()) {
        co_return std::unexpected(std::string("libssh2 could not be initialised"));
    }
    auto endpoints = co_await resolve(device.host, device.port);
    if (!endpoints) {
        co_return std::unexpected(std::move(endpoints.error()));
    }
    auto socket = co_await connect_tcp(*endpoints);
    if (!socket) {
        co_return std::unexpected(std::move(socket.error()));
    }
    std::string error;
    std::unique_ptr<Session> session = Session::create(std::move(*socket), error);
    if (!session) {
        co_return std::unexpected(std::move(error));
    }
    // From here on every failure tears the session down abortively.
    auto fail = [&session](std::string text) -> ConnectResult {
        session->mark_broken();
        return std::unexpected(std::move(text));
    };

    LIBSSH2_SESSION* raw = session->raw();
    const int fd = session->fd();
    Session::Outcome outcome =
        co_await session->until_done([&] { return libssh2_session_handshake(raw, fd); });
    if (outcome.cancelled) {
        co_return fail(k_cancelled);
    }
    if (outcome.rc != 0) {
        co_return fail(session->last_error());
    }
    if (device.known_hosts) {
        auto checked = check_known_host(raw, device.host, device.port, *device.known_hosts);
        if (!checked) {
            co_return fail(std::move(checked.error()));
        }
    }
    auto authenticated =
        co_await authenticate(*session, device.username, device.password.reveal());
    if (!authenticated) {
        co_return fail(std::move(authenticated.error()));
    }
    auto shell = co_await start_shell(*session);
    if (!shell) {
        co_return fail(std::move(shell.error()));
    }
    if (!co_await drain_greeting(*session)) {
        co_return fail(k_cancelled);
    }
    session->mark_established();
    KESTRAVO_EVENT(tracing::Level::Info, tracing::targets::ssh, "connection established");
    co_return std::make_unique<SshTransport>(span, std::move(session));
}

}  // namespace

asio::awaitable<ConnectResult> SshConnector::connect(const config::DeviceConfig& device) {
    tracing::Span span = KESTRAVO_SPAN(
        tracing::Level::Debug, tracing::targets::ssh, "Connecting to get an SSH transport",
        tracing::field::plain("connection_id", util::new_uuid_v4()),
        tracing::field::plain("id", device.id), tracing::field::plain("host", device.host),
        tracing::field::decimal("port", device.port));
    try {
        co_return co_await open(device, span);
    } catch (const std::exception& e) {
        // Raced operations must end with a value: Asio's `||` only reports a successful branch.
        co_return std::unexpected(std::string(e.what()));
    }
}

}  // namespace kestravo_core::devices::transport::ssh
