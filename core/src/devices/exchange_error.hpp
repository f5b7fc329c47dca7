#pragma once

#include "devices/transport/transport.hpp"
#include "protocol/sis_error.hpp"
#include "util/duration.hpp"

#include <cstdint>
#include <string>

namespace kestravo_core::devices {

/// The failure of one exchange on an open connection. Every kind names the instruction.
class ExchangeError {
public:
    enum class Kind : std::uint8_t {
        TimedOut,         // the exchange time limit passed first
        Refused,          // the device answered with an error line; the connection is fine
        ChannelClosed,    // the channel ended before a complete reply
        TransportFailed,  // sending or receiving failed
    };

    static ExchangeError timed_out(std::string instruction, util::Duration limit);
    static ExchangeError refused(std::string instruction, protocol::SisError error);
    static ExchangeError channel_closed(std::string instruction);
    static ExchangeError transport_failed(std::string instruction, transport::TransportError error);

    Kind kind() const { return kind_; }
    const std::string& instruction() const { return instruction_; }
    /// Whether the connection can no longer be trusted after this failure.
    bool breaks_connection() const;
    /// "`{}` timed out after {}", "device refused `{}` with {}", "channel closed during `{}`",
    /// "`{}`: {}".
    std::string message() const;

    util::Duration limit() const { return limit_; }
    const protocol::SisError& sis_error() const { return sis_error_; }
    const transport::TransportError& transport_error() const { return transport_error_; }

private:
    ExchangeError(Kind kind, std::string instruction)
        : kind_(kind), instruction_(std::move(instruction)) {}

    Kind kind_;
    std::string instruction_;
    util::Duration limit_{};                     // TimedOut
    protocol::SisError sis_error_{};             // Refused
    transport::TransportError transport_error_;  // TransportFailed
};

}  // namespace kestravo_core::devices
