/*
 * Sizes a connector's pool of connect turns by thread count and waits on a FIFO semaphore for a
 * turn. The wait is bounded by a multiple of the connect limit, and the failure text reports how
 * busy the pool was.
 */
#include "devices/transport/connect_turns.hpp"

#include "runtime/deadline.hpp"
#include "runtime/race_deadline.hpp"
#include "util/duration_notation.hpp"

#include <algorithm>
#include <optional>

namespace kestravo_core::devices::transport {

std::size_t ConnectTurns::for_threads(unsigned worker_threads) {
    // A runtime reported with zero threads still gets one thread's share, which is 128 turns.
    return k_per_thread * std::max(1U, worker_threads);
}

asio::awaitable<std::expected<ConnectTurn, std::string>> ConnectTurns::take(
    util::Duration connect_limit) {
    // The check comes before the multiplication so that very long limits cannot overflow and
    // instead wait up to the longest duration; for example, a 2 s limit waits 20 s.
    const util::Duration wait_limit = connect_limit > util::Duration::max() / k_wait_rounds
                                          ? util::Duration::max()
                                          : connect_limit * k_wait_rounds;
    std::optional<ConnectTurn> turn =
        co_await runtime::race_deadline(turns_.acquire(), runtime::deadline_after(wait_limit));
    if (!turn) {
        co_return std::unexpected("no turn to connect within " +
                                  util::duration_notation(wait_limit) +
                                  " (connects in progress: " + std::to_string(turns_.in_use()) +
                                  ", waiting: " + std::to_string(turns_.waiting()) + ")");
    }
    co_return std::move(*turn);
}

}  // namespace kestravo_core::devices::transport
