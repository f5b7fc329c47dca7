#pragma once

#include "devices/transport/ssh/algorithm_offer.hpp"
#include "devices/transport/ssh/connect_failure.hpp"
#include "devices/transport/ssh/server_preamble.hpp"

namespace kestravo_core::devices::transport::ssh {

/// Why a handshake failed, in words that say what did not match. libssh2 says "Failed getting
/// banner" or "Unable to exchange encryption keys" for most causes; what the server sent
/// before the key exchange (`server`) and what we offered (`ours`) say which: a peer that
/// closed or reset before or right after its version line, one that is no SSH server, or the
/// first category in which the two offers have nothing in common, with both offers. When
/// they say nothing more, libssh2's own failure stands.
/// A server that closed or reset the connection before it sent a word.
ConnectFailure ended_before_identifying(ServerPreamble::Ending how);

ConnectFailure describe_handshake_failure(const ServerPreamble& server,
                                          const AlgorithmOffer& ours,
                                          const ConnectFailure& library);

}  // namespace kestravo_core::devices::transport::ssh
