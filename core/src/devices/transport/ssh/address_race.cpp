/*
 * Opens a TCP connection to whichever of several addresses answers first. Attempts are started one
 * after another with a delay between starts and then run side by side. A shared Race record holds
 * the sockets and the results that completion handlers write, plus a timer that wakes the
 * coroutine. The winning socket is set up for non-blocking use, and every other socket is closed.
 */
#include "devices/transport/ssh/address_race.hpp"

#include "devices/transport/ssh/handshake_failure.hpp"
#include "runtime/deadline.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace kestravo_core::devices::transport::ssh {
namespace {

/// The attempts of one race. Their completion handlers share it, so that it outlives the
/// awaiting coroutine when that is cancelled with attempts still in flight; closing a
/// socket ends its attempt at once.
struct Race {
    explicit Race(const asio::any_io_executor& executor)
        : wake(executor, runtime::Clock::time_point::max()) {}

    void close_all_but(std::optional<std::size_t> kept) {
        for (std::size_t i = 0; i < sockets.size(); ++i) {
            // An empty `kept` never compares equal to an index, so `close_all_but(std::nullopt)`
            // closes every socket.
            if (i != kept) {
                asio::error_code ignored;
                sockets[i].close(ignored);
            }
        }
    }

    std::vector<asio::ip::tcp::socket> sockets;
    /// An attempt's result once it completed; reset once the coroutine has counted it.
    std::vector<std::optional<asio::error_code>> results;
    /// Cancelled by every completion, so that the coroutine looks at the results.
    asio::steady_timer wake;
};

ConnectFailure failure_of(const asio::error_code& ec) {
    if (ec == asio::error::connection_reset) {
        // The server took the connection and reset it before the connect could report
        // success: it never got as far as saying anything.
        return ended_before_identifying(ServerPreamble::Ending::Reset);
    }
    // System errors keep their number, while errors of other categories keep only their message
    // text.
    if (ec.category() == asio::error::get_system_category()) {
        return ConnectFailure::system(ec.value());
    }
    return ConnectFailure::described(ec.message());
}

}  // namespace

Addresses interleaved_by_family(const Addresses& addresses) {
    if (addresses.empty()) {
        return {};
    }
    // The family of the first address goes first; for example, v6 a, v6 b, v4 c become a, c, b,
    // and each family keeps its own order.
    const bool v6_first = addresses.front().address().is_v6();
    Addresses first;
    Addresses second;
    for (const auto& address : addresses) {
        (address.address().is_v6() == v6_first ? first : second).push_back(address);
    }
    Addresses interleaved;
    interleaved.reserve(addresses.size());
    for (std::size_t i = 0; i < first.size() || i < second.size(); ++i) {
        if (i < first.size()) {
            interleaved.push_back(first[i]);
        }
        if (i < second.size()) {
            interleaved.push_back(second[i]);
        }
    }
    return interleaved;
}

asio::awaitable<std::expected<asio::ip::tcp::socket, ConnectFailure>> connect_first(
    const Addresses& addresses, std::chrono::milliseconds attempt_delay) {
    if (addresses.empty()) {
        co_return std::unexpected(ConnectFailure::unresolvable());
    }
    const auto executor = co_await asio::this_coro::executor;
    const auto race = std::make_shared<Race>(executor);
    race->sockets.reserve(addresses.size());
    // `results` is sized for every address up front so that a handler can write at its own index;
    // reserving `sockets` means `emplace_back` never moves sockets whose connects are pending.
    race->results.resize(addresses.size());

    std::size_t failed = 0;
    std::optional<ConnectFailure> last_failure;
    auto next_start = runtime::Clock::now();
    for (;;) {
        // Each completed attempt is looked at once: a success wins immediately, while a failure is
        // counted and its result cleared so later passes skip it.
        for (std::size_t i = 0; i < race->sockets.size(); ++i) {
            std::optional<asio::error_code>& result = race->results[i];
            if (!result) {
                continue;
            }
            if (!*result) {
                race->close_all_but(i);
                asio::ip::tcp::socket socket = std::move(race->sockets[i]);
                asio::error_code option_ec;
                socket.set_option(asio::ip::tcp::no_delay(true), option_ec);
                if (!option_ec) {
                    // libssh2 calls send and recv itself and must never block in them.
                    socket.native_non_blocking(true, option_ec);
                }
                if (option_ec) {
                    co_return std::unexpected(failure_of(option_ec));
                }
                co_return std::move(socket);
            }
            last_failure = failure_of(*result);
            result.reset();
            ++failed;
        }
        if (failed == addresses.size()) {
            co_return std::unexpected(*std::move(last_failure));
        }
        const std::size_t started = race->sockets.size();
        const bool all_running_failed = failed == started;
        // The next attempt starts once the delay since the previous start has passed, or
        // immediately when every running attempt has failed; for example, with a 250 ms delay and
        // the first address refused after 10 ms, the second starts at 10 ms.
        if (started < addresses.size() &&
            (all_running_failed || runtime::Clock::now() >= next_start)) {
            auto& socket = race->sockets.emplace_back(executor);
            socket.async_connect(addresses[started],
                                 [race, index = started](const asio::error_code& ec) {
                                     race->results[index] = ec;
                                     race->wake.cancel();
                                 });
            next_start = runtime::Clock::now() + attempt_delay;
            continue;
        }
        // Once every attempt has started, only a completion or a cancellation can end this wait.
        race->wake.expires_at(started < addresses.size() ? next_start
                                                         : runtime::Clock::time_point::max());
        (void)co_await race->wake.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        // The wait's own error is ignored because completions end it too; only the coroutine's
        // cancellation state tells a cancellation apart.
        const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) {
            race->close_all_but(std::nullopt);
            co_return std::unexpected(ConnectFailure::cancelled());
        }
    }
}

}  // namespace kestravo_core::devices::transport::ssh
