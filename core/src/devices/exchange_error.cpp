/*
 * Builds the failures of one exchange, each naming its instruction, decides which of them leave
 * the connection unusable, and renders their messages. Each factory fills only the member its kind
 * reads: the limit, the device's error line, or the transport error.
 */
#include "devices/exchange_error.hpp"

#include "util/duration_notation.hpp"

namespace kestravo_core::devices {

ExchangeError ExchangeError::timed_out(std::string instruction, util::Duration limit) {
    ExchangeError error(Kind::TimedOut, std::move(instruction));
    error.limit_ = limit;
    return error;
}

ExchangeError ExchangeError::refused(std::string instruction, protocol::SisError sis_error) {
    ExchangeError error(Kind::Refused, std::move(instruction));
    error.sis_error_ = sis_error;
    return error;
}

ExchangeError ExchangeError::channel_closed(std::string instruction) {
    return ExchangeError(Kind::ChannelClosed, std::move(instruction));
}

ExchangeError ExchangeError::transport_failed(std::string instruction,
                                              transport::TransportError transport_error) {
    ExchangeError error(Kind::TransportFailed, std::move(instruction));
    error.transport_error_ = std::move(transport_error);
    return error;
}

// Refused means the device answered, so the connection stays; a transport failure breaks it unless
// only the wait for the connection failed, the case DeviceAttempt::wait_failed marks, which keeps
// the connection.
bool ExchangeError::breaks_connection() const {
    switch (kind_) {
        case Kind::Refused: return false;
        case Kind::TransportFailed: return !transport_error_.wait_failed;
        case Kind::TimedOut:
        case Kind::ChannelClosed: return true;
    }
    // A kind outside the enumerators counts as breaking, so the caller drops the connection rather
    // than reuse it.
    return true;
}

std::string ExchangeError::message() const {
    switch (kind_) {
        case Kind::TimedOut:
            return "`" + instruction_ + "` timed out after " + util::duration_notation(limit_);
        case Kind::Refused:
            return "device refused `" + instruction_ + "` with " + sis_error_.text();
        case Kind::ChannelClosed: return "channel closed during `" + instruction_ + "`";
        case Kind::TransportFailed: return "`" + instruction_ + "`: " + transport_error_.message();
    }
    return {};
}

}  // namespace kestravo_core::devices
