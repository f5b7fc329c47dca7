/*
 * Builds the connect and device error values through named factories and renders each as the text
 * a caller sees. Each DeviceError factory sets the kind and fills only the member that kind reads,
 * so message dereferences that member's optional by kind without a further check.
 */
#include "devices/device_error.hpp"

#include "util/duration_notation.hpp"

namespace kestravo_core::devices {

ConnectError ConnectError::failed(std::string text) {
    return ConnectError(Kind::Failed, std::move(text), {});
}

// The text stays empty; message builds the words from the limit alone.
ConnectError ConnectError::timed_out(util::Duration limit) {
    return ConnectError(Kind::TimedOut, {}, limit);
}

std::string ConnectError::message() const {
    switch (kind_) {
        case Kind::Failed: return text_;
        case Kind::TimedOut: return "connect timed out after " + util::duration_notation(limit_);
    }
    return {};
}

// with sets the kind and moves the error into the optional member that message reads for Connect.
DeviceError DeviceError::connect(ConnectError connect_error) {
    return with(Kind::Connect, &DeviceError::connect_, std::move(connect_error));
}

DeviceError DeviceError::exchange(ExchangeError exchange_error) {
    return with(Kind::Exchange, &DeviceError::exchange_, std::move(exchange_error));
}

DeviceError DeviceError::cold(util::Duration time_left) {
    return with(Kind::Cold, &DeviceError::time_left_, time_left);
}

// Disabled fills two members, the field in the text it shares with Internal and the reason with
// its optional retry time, so it cannot go through with.
DeviceError DeviceError::disabled(std::string field, Disabled disabled) {
    DeviceError error(Kind::Disabled);
    error.text_ = std::move(field);
    error.disabled_ = disabled;
    return error;
}

DeviceError DeviceError::internal(std::string text) {
    return with(Kind::Internal, &DeviceError::text_, std::move(text));
}

std::string DeviceError::message() const {
    switch (kind_) {
        case Kind::Connect: return "connect failed: " + connect_->message();
        case Kind::Exchange: return exchange_->message();
        case Kind::Cold:
            return "device is cold; dialing again possible in " +
                   util::duration_notation(time_left_);
        // The reason's text always appears; the retry clause is added only when a retry time is
        // known.
        case Kind::Disabled: {
            std::string text = "`" + text_ + "` is disabled on this device (" +
                               std::string(reason_text(disabled_->reason)) + ")";
            if (disabled_->retry_in) {
                text +=
                    "; it will be tried again in " + util::duration_notation(*disabled_->retry_in);
            }
            return text;
        }
        case Kind::Internal: return text_;
    }
    // Reached only for a kind outside the enumerators, since every listed kind returns in the
    // switch.
    return {};
}

}  // namespace kestravo_core::devices
