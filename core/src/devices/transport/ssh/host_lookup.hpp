#pragma once

#include "devices/transport/ssh/connect_failure.hpp"

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace kestravo_core::devices::transport::ssh {

using Addresses = std::vector<asio::ip::tcp::endpoint>;
using LookupResult = std::expected<Addresses, ConnectFailure>;

/// `host` without the brackets that URLs and known_hosts files put around an IPv6 address
/// (`[::1]`); any other host as it is.
std::string_view unbracketed(std::string_view host);

/// A lookup that blocks its thread until it has an answer: the system resolver unless a test
/// puts another in its place.
using BlockingLookup = LookupResult (*)(const std::string& host, std::uint16_t port);

/// The system resolver (getaddrinfo) for TCP: every address, IPv4 and IPv6, in its order.
/// A name with no address is `Unresolvable`; a resolver that ran out of descriptors says so.
LookupResult system_lookup(const std::string& host, std::uint16_t port);

/// The addresses of (`host`, `port`). A numeric address needs no lookup. A name is looked up
/// on a detached thread of its own that owns everything it touches, so a lookup that never
/// returns holds up neither the caller (cancellation ends the wait at once) nor the
/// teardown of the caller's io_context (nothing waits for that thread). The answer is
/// delivered through the caller's executor only while the caller still waits for it.
/// Must be awaited on a strand (or a single-threaded executor).
asio::awaitable<LookupResult> look_up(const std::string& host,
                                      std::uint16_t port,
                                      BlockingLookup lookup = &system_lookup);

}  // namespace kestravo_core::devices::transport::ssh
