#pragma once

#include "devices/transport/ssh/connect_failure.hpp"
#include "devices/transport/ssh/host_lookup.hpp"

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <expected>

namespace kestravo_core::devices::transport::ssh {

/// How long a connection attempt has to answer before the next address is tried alongside it
/// (RFC 8305's recommended Connection Attempt Delay).
inline constexpr std::chrono::milliseconds k_connection_attempt_delay{250};

/// `addresses` with the two families taking turns, starting with the family of the first
/// (RFC 8305, section 4); the order within each family stays the resolver's. A broken family
/// then costs one attempt delay, not one per address.
Addresses interleaved_by_family(const Addresses& addresses);

/// Connects to whichever of `addresses` answers first, trying them in order as RFC 8305
/// ("Happy Eyeballs") does: the next address starts when the previous attempts have all
/// failed or `attempt_delay` has passed without an answer, while earlier attempts go on.
/// The first connection wins and every other socket is closed at once. No attempt has a
/// limit of its own: the caller's cancellation bounds them all and closes every socket.
/// Fails with the last failure when every address failed. The socket is returned with
/// TCP_NODELAY and in non-blocking mode, as libssh2 needs it. Must be awaited on a strand
/// (or a single-threaded executor).
asio::awaitable<std::expected<asio::ip::tcp::socket, ConnectFailure>> connect_first(
    const Addresses& addresses,
    std::chrono::milliseconds attempt_delay = k_connection_attempt_delay);

}  // namespace kestravo_core::devices::transport::ssh
