/*
 * Runs libssh2's handshake on a non-blocking Connection, first narrowing the host key algorithms
 * when a preference is given. It waits out EAGAIN through until_done. A HandshakeWatch lives for
 * the whole handshake so that what the server sent is recorded. On failure, that record, our offer
 * and libssh2's own error go to describe_handshake_failure, which explains the failure.
 */
#include "devices/transport/ssh/handshake.hpp"

#include "devices/transport/ssh/algorithm_offer.hpp"
#include "devices/transport/ssh/connection.hpp"
#include "devices/transport/ssh/handshake_failure.hpp"
#include "devices/transport/ssh/handshake_watch.hpp"

namespace kestravo_core::devices::transport::ssh {
namespace {

// Splits on every comma and keeps empty pieces. For "a," the first pass takes "a" and moves start
// to 2. Since 2 <= size, a second pass takes "" and stops. An empty string likewise gives one
// empty name.
std::vector<std::string> split_names(const std::string& list) {
    std::vector<std::string> names;
    std::size_t start = 0;
    while (start <= list.size()) {
        const std::size_t comma = std::min(list.find(',', start), list.size());
        names.push_back(list.substr(start, comma - start));
        start = comma + 1;
    }
    return names;
}

}  // namespace

asio::awaitable<std::expected<void, ConnectFailure>> perform_handshake(
    Connection& connection, const std::string& host_key_preference) {
    LIBSSH2_SESSION* raw = connection.raw();
    // The preference has to be set before the handshake sends its offer. If libssh2 rejects it,
    // the call fails with libssh2's code and text without starting the handshake.
    if (!host_key_preference.empty()) {
        const int rc =
            libssh2_session_method_pref(raw, LIBSSH2_METHOD_HOSTKEY, host_key_preference.c_str());
        if (rc != 0) {
            co_return std::unexpected(ConnectFailure::ssh(rc, connection.last_error()));
        }
    }
    // The watch must outlive the handshake call so that its preamble can be read afterwards.
    const HandshakeWatch watch(connection);
    const int fd = connection.fd();
    const Connection::Outcome outcome =
        co_await connection.until_done([&] { return libssh2_session_handshake(raw, fd); });
    if (outcome.cancelled) {
        co_return std::unexpected(ConnectFailure::cancelled());
    }
    if (outcome.rc == 0) {
        co_return std::expected<void, ConnectFailure>{};
    }
    // libssh2's error is copied before library_offer calls into libssh2 again, because a later
    // call overwrites it.
    const ConnectFailure library = ConnectFailure::ssh(outcome.rc, connection.last_error());
    // Only a failed handshake pays for building the whole offer.
    AlgorithmOffer ours = library_offer(raw);
    if (!host_key_preference.empty()) {
        ours.host_key = split_names(host_key_preference);
    }
    co_return std::unexpected(describe_handshake_failure(watch.preamble(), ours, library));
}

}  // namespace kestravo_core::devices::transport::ssh
