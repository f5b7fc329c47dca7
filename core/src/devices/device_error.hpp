#pragma once

#include "devices/auto_disabled.hpp"
#include "devices/exchange_error.hpp"
#include "protocol/reply_value.hpp"
#include "util/duration.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

namespace kestravo_core::devices {

/// The failure of one dial.
class ConnectError {
public:
    enum class Kind : std::uint8_t {
        Failed,    // the connector's own text
        TimedOut,  // the connect time limit passed first
    };

    static ConnectError failed(std::string text);
    static ConnectError timed_out(util::Duration limit);

    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }
    util::Duration limit() const { return limit_; }
    /// The connector's text, or "connect timed out after {}".
    std::string message() const;

private:
    ConnectError(Kind kind, std::string text, util::Duration limit)
        : kind_(kind), text_(std::move(text)), limit_(limit) {}
    Kind kind_;
    std::string text_;
    util::Duration limit_{};
};

/// The failure of one instruction on one device.
///
/// `Internal` is not an instruction failure but a broken invariant (like `InternalError`); the
/// Python surface raises it differently from the others.
class DeviceError {
public:
    enum class Kind : std::uint8_t {
        Connect,   // the dial failed
        Exchange,  // the exchange failed
        Cold,      // a recent dial failed; no new dial before the cold backoff has run out
        Disabled,  // the field is disabled on this device; nothing was sent
        Internal,  // a broken invariant
    };

    static DeviceError connect(ConnectError error);
    static DeviceError exchange(ExchangeError error);
    static DeviceError cold(util::Duration time_left);
    static DeviceError disabled(std::string field, Disabled disabled);
    static DeviceError internal(std::string text);

    Kind kind() const { return kind_; }
    bool is_internal() const { return kind_ == Kind::Internal; }

    /// Present for `Connect`.
    const std::optional<ConnectError>& connect_error() const { return connect_; }
    /// Present for `Exchange`.
    const std::optional<ExchangeError>& exchange_error() const { return exchange_; }
    /// `Cold`: the time left until a dial is possible again.
    util::Duration time_left() const { return time_left_; }
    /// `Disabled`: the field and why.
    const std::string& field() const { return text_; }
    const std::optional<Disabled>& disabled() const { return disabled_; }

    /// "connect failed: {}", the exchange's message, "device is cold; dialing again possible in
    /// {}", "`{}` is disabled on this device ({})" with "; it will be tried again in {}" when
    /// known, or the internal error's text.
    std::string message() const;

private:
    explicit DeviceError(Kind kind) : kind_(kind) {}
    /// An error of `kind` whose one `member` holds `value`.
    template <class Member, class Value>
    static DeviceError with(Kind kind, Member DeviceError::*member, Value&& value) {
        DeviceError error(kind);
        error.*member = std::forward<Value>(value);
        return error;
    }
    Kind kind_;
    std::optional<ConnectError> connect_;
    std::optional<ExchangeError> exchange_;
    util::Duration time_left_{};
    std::string text_;  // Disabled: the field; Internal: the text
    std::optional<Disabled> disabled_;
};

/// What one instruction on one device completes with.
using DeviceResult = std::expected<protocol::ReplyValue, DeviceError>;

}  // namespace kestravo_core::devices
