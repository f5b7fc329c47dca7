#pragma once

#include "devices/transport/ssh/connect_failure.hpp"

#include <asio/awaitable.hpp>

#include <expected>
#include <string>

namespace kestravo_core::devices::transport::ssh {

class Connection;

/// The SSH handshake on a new connection. `host_key_preference` (a name-list, empty for
/// the library's order) is offered for the host key. A failure says what did not match when
/// the server's side of the exchange shows it (`describe_handshake_failure`). A cancellation
/// ends it with `ConnectFailure::cancelled()`.
asio::awaitable<std::expected<void, ConnectFailure>> perform_handshake(
    Connection& connection, const std::string& host_key_preference);

}  // namespace kestravo_core::devices::transport::ssh
