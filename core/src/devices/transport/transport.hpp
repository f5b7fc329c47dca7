#pragma once

#include "tracing/record.hpp"

#include <asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace kestravo_core::devices::transport {

/// A failure to move bytes, with the SSH client's text.
struct TransportError {
    std::string text;
    std::string message() const { return "transport i/o error: " + text; }
};

/// An open byte stream to one device. One caller at a time; operations may be cancelled
/// through the awaiting coroutine's cancellation slot, after which the transport is discarded.
class Transport {
public:
    virtual ~Transport() = default;
    /// Sends all bytes.
    virtual asio::awaitable<std::expected<void, TransportError>> send(std::string_view bytes) = 0;
    /// Places up to `buffer.size()` bytes at its start; 0 means the stream has ended.
    virtual asio::awaitable<std::expected<std::size_t, TransportError>> recv(
        std::span<char> buffer) = 0;
    /// The span of the connection attempt that opened this transport.
    virtual tracing::Span span() const = 0;
};

}  // namespace kestravo_core::devices::transport
