#include "devices/transport/ssh/handshake_watch.hpp"

#include "devices/transport/ssh/connection.hpp"

#include <libssh2.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>

namespace kestravo_core::devices::transport::ssh {
namespace {

ServerPreamble* watched(void** abstract) { return static_cast<Connection*>(*abstract)->preamble(); }

/// libssh2 reports socket errors as negative errno values, EAGAIN for "would block".
ssize_t error_result(int error) { return -(error == EWOULDBLOCK ? EAGAIN : error); }

/// How a connection whose receive just reported its end was ended. A reset can reach the
/// wait's peek first, which takes its error; libssh2's receive then sees a plain end of
/// stream, but the socket went straight to CLOSE instead of CLOSE_WAIT.
ServerPreamble::Ending ending_of(libssh2_socket_t socket) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
        info.tcpi_state == TCP_CLOSE) {
        return ServerPreamble::Ending::Reset;
    }
    return ServerPreamble::Ending::Closed;
}

LIBSSH2_RECV_FUNC(watched_recv) {
    const ssize_t received = ::recv(socket, buffer, length, flags);
    const int error = errno;
    ServerPreamble* preamble = watched(abstract);
    if (received < 0) {
        if (preamble != nullptr && error == ECONNRESET) {
            preamble->end(ServerPreamble::Ending::Reset);
        }
        return error_result(error);
    }
    if (preamble != nullptr) {
        if (received == 0) {
            preamble->end(ending_of(socket));
        } else {
            preamble->feed({static_cast<const char*>(buffer), static_cast<std::size_t>(received)});
        }
    }
    return received;
}

LIBSSH2_SEND_FUNC(watched_send) {
    const ssize_t sent = ::send(socket, buffer, length, flags);
    if (sent >= 0) {
        return sent;
    }
    const int error = errno;
    // A reset that arrives before the server said anything shows up here first, when the
    // client's own version line goes out.
    if (ServerPreamble* preamble = watched(abstract); preamble != nullptr) {
        if (error == ECONNRESET) {
            preamble->end(ServerPreamble::Ending::Reset);
        } else if (error == EPIPE) {
            preamble->end(ServerPreamble::Ending::Closed);
        }
    }
    return error_result(error);
}

/// libssh2 1.11.1 deprecates the untyped setter in favour of one that takes a typed pointer.
void* replace_callback(LIBSSH2_SESSION* session, int type, void* callback) {
#if LIBSSH2_VERSION_NUM >= 0x010b01
    return reinterpret_cast<void*>(libssh2_session_callback_set2(
        session, type, reinterpret_cast<libssh2_cb_generic*>(callback)));
#else
    return libssh2_session_callback_set(session, type, callback);
#endif
}

}  // namespace

HandshakeWatch::HandshakeWatch(Connection& connection) : connection_(connection) {
    connection_.set_preamble(&preamble_);
    library_recv_ = replace_callback(connection_.raw(), LIBSSH2_CALLBACK_RECV,
                                     reinterpret_cast<void*>(&watched_recv));
    library_send_ = replace_callback(connection_.raw(), LIBSSH2_CALLBACK_SEND,
                                     reinterpret_cast<void*>(&watched_send));
}

HandshakeWatch::~HandshakeWatch() {
    replace_callback(connection_.raw(), LIBSSH2_CALLBACK_RECV, library_recv_);
    replace_callback(connection_.raw(), LIBSSH2_CALLBACK_SEND, library_send_);
    connection_.set_preamble(nullptr);
}

}  // namespace kestravo_core::devices::transport::ssh
