#pragma once

#include "devices/transport/ssh/server_preamble.hpp"

namespace kestravo_core::devices::transport::ssh {

class Connection;

/// Watches a session's socket while its handshake runs: libssh2's receive and send go through
/// callbacks that do what its own do and also record, in a `ServerPreamble`, what the server
/// said before the key exchange and whether it closed or reset the connection. libssh2's
/// own failures ("Failed getting banner") cannot tell those apart. The library's callbacks
/// come back when the watch ends, so established connections pay nothing for it.
class HandshakeWatch {
public:
    explicit HandshakeWatch(Connection& connection);
    ~HandshakeWatch();
    HandshakeWatch(const HandshakeWatch&) = delete;
    HandshakeWatch& operator=(const HandshakeWatch&) = delete;

    const ServerPreamble& preamble() const noexcept { return preamble_; }

private:
    Connection& connection_;
    ServerPreamble preamble_;
    void* library_recv_ = nullptr;
    void* library_send_ = nullptr;
};

}  // namespace kestravo_core::devices::transport::ssh
