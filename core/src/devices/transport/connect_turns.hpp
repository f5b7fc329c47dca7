#pragma once

#include "devices/transport/connector.hpp"
#include "runtime/fifo_semaphore.hpp"
#include "util/duration.hpp"

#include <asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <string>

namespace kestravo_core::devices::transport {

/// The connects one connector runs at once, bounded, and the queue of the others.
///
/// Ten thousand devices dialled at once share the client's few runtime threads, and the peers'
/// capacity too: every handshake then progresses, each too slowly to finish within its connect
/// limit, and almost none finishes. A bounded number in progress finish at the speed the
/// threads carry, and a waiting dial's connect limit starts only when its own turn comes.
class ConnectTurns {
public:
    /// Handshakes in progress per runtime thread. A handshake costs the client about 0.5 to
    /// 1.5 ms of CPU, so a thread works through its share of them within about 0.2 s: the
    /// client's own queue stays a small part of any connect limit (the shortest is 1 s), while
    /// enough are in progress to keep the threads busy when peers answer slowly.
    static constexpr std::size_t k_per_thread = 128;
    /// A dial waits for its turn at most this many times its own connect limit: as long as the
    /// connects of ten full rounds ahead of it, each held to its limit.
    static constexpr long k_wait_rounds = 10;

    /// Turns for a runtime of `worker_threads` threads.
    static std::size_t for_threads(unsigned worker_threads);

    explicit ConnectTurns(std::size_t capacity) : turns_(capacity) {}

    /// A turn, or why none came within `k_wait_rounds` times `connect_limit`. Await it on a
    /// strand.
    asio::awaitable<std::expected<ConnectTurn, std::string>> take(util::Duration connect_limit);

    std::size_t capacity() const { return turns_.capacity(); }
    std::size_t in_progress() const { return turns_.in_use(); }
    std::size_t waiting() const { return turns_.waiting(); }

private:
    runtime::FifoSemaphore turns_;
};

}  // namespace kestravo_core::devices::transport
