/*
 * Declares PrintTo overloads that GoogleTest's printer finds through argument-dependent lookup.
 * Each switch writes the enumerator's name and returns at once. A value that no case names falls
 * past the switch and prints as its type name with the underlying integer, so even an out-of-range
 * value shows up readably. The protocol catalogue's enums print through canonical_name instead,
 * giving the same spelling the protocol uses.
 */
#pragma once

// Readable GoogleTest output for the enums the tests compare: a failed EXPECT_EQ shows
// `Warn`, not a raw byte. Each sits in its enum's namespace so GoogleTest finds it.

#include "config/config_error.hpp"
#include "devices/auto_disabled.hpp"
#include "devices/device_error.hpp"
#include "devices/exchange_error.hpp"
#include "devices/transport/transport.hpp"
#include "protocol/catalogue.hpp"
#include "protocol/reply_kind.hpp"
#include "tracing/level.hpp"

#include <ostream>

namespace kestravo_core::tracing {

// Every case returns, so the last line is reached only for an unnamed value: a Level cast from 9
// prints Level(9). The cast to int makes it print as a number even if the underlying type is a
// character type.
inline void PrintTo(Level level, std::ostream* out) {
    switch (level) {
        case Level::Error: *out << "Error"; return;
        case Level::Warn: *out << "Warn"; return;
        case Level::Info: *out << "Info"; return;
        case Level::Debug: *out << "Debug"; return;
        case Level::Trace: *out << "Trace"; return;
    }
    *out << "Level(" << static_cast<int>(level) << ")";
}

}  // namespace kestravo_core::tracing

namespace kestravo_core::config {

// The output keeps the enumerators' own snake_case spelling, which is what enum_printing_test
// compares against, as with unsupported_extension.
inline void PrintTo(ConfigError::Kind kind, std::ostream* out) {
    switch (kind) {
        case ConfigError::Kind::io: *out << "io"; return;
        case ConfigError::Kind::parse: *out << "parse"; return;
        case ConfigError::Kind::unsupported_extension: *out << "unsupported_extension"; return;
        case ConfigError::Kind::duplicate_device_id: *out << "duplicate_device_id"; return;
        case ConfigError::Kind::missing_field: *out << "missing_field"; return;
        case ConfigError::Kind::unknown_disabled_field: *out << "unknown_disabled_field"; return;
        case ConfigError::Kind::empty_group: *out << "empty_group"; return;
        case ConfigError::Kind::unknown_group_member: *out << "unknown_group_member"; return;
        case ConfigError::Kind::password_sources: *out << "password_sources"; return;
        case ConfigError::Kind::password_unavailable: *out << "password_unavailable"; return;
    }
    *out << "Kind(" << static_cast<int>(kind) << ")";
}

}  // namespace kestravo_core::config

namespace kestravo_core::protocol {

// Every tag, from Text through EchoedText, has a case; only a value outside them reaches the
// Tag(n) fallback.
inline void PrintTo(ReplyKind::Tag tag, std::ostream* out) {
    switch (tag) {
        case ReplyKind::Tag::Text: *out << "Text"; return;
        case ReplyKind::Tag::Port: *out << "Port"; return;
        case ReplyKind::Tag::Integer: *out << "Integer"; return;
        case ReplyKind::Tag::Flag: *out << "Flag"; return;
        case ReplyKind::Tag::MacAddress: *out << "MacAddress"; return;
        case ReplyKind::Tag::RecordingState: *out << "RecordingState"; return;
        case ReplyKind::Tag::Alarms: *out << "Alarms"; return;
        case ReplyKind::Tag::Echo: *out << "Echo"; return;
        case ReplyKind::Tag::EchoedText: *out << "EchoedText"; return;
    }
    *out << "Tag(" << static_cast<int>(tag) << ")";
}

// The catalogue's own names.
inline void PrintTo(ReadField field, std::ostream* out) { *out << canonical_name(field); }
// canonical_name supplies the protocol spelling rather than the C++ enumerator, so
// RecorderCommand::Start prints STARTRECORDING and Register::SystemName prints SYSTEMNAME.
inline void PrintTo(RecorderCommand command, std::ostream* out) { *out << canonical_name(command); }
inline void PrintTo(Register target, std::ostream* out) { *out << canonical_name(target); }
inline void PrintTo(SettingField field, std::ostream* out) { *out << canonical_name(field); }

}  // namespace kestravo_core::protocol

namespace kestravo_core::devices {

// Several enums here are named Kind, so the fallback spells out the enclosing type, as in
// DeviceError::Kind(7), to keep the kinds apart.
inline void PrintTo(DeviceError::Kind kind, std::ostream* out) {
    switch (kind) {
        case DeviceError::Kind::Connect: *out << "Connect"; return;
        case DeviceError::Kind::Exchange: *out << "Exchange"; return;
        case DeviceError::Kind::Cold: *out << "Cold"; return;
        case DeviceError::Kind::Disabled: *out << "Disabled"; return;
        case DeviceError::Kind::Internal: *out << "Internal"; return;
    }
    *out << "DeviceError::Kind(" << static_cast<int>(kind) << ")";
}

// ConnectError and ExchangeError both have a TimedOut that prints the same word; only an unnamed
// value's fallback shows which type it came from.
inline void PrintTo(ConnectError::Kind kind, std::ostream* out) {
    switch (kind) {
        case ConnectError::Kind::Failed: *out << "Failed"; return;
        case ConnectError::Kind::TimedOut: *out << "TimedOut"; return;
    }
    *out << "ConnectError::Kind(" << static_cast<int>(kind) << ")";
}

// ChannelClosed and TransportFailed are listed separately, so a test that expects one and gets the
// other sees both names.
inline void PrintTo(ExchangeError::Kind kind, std::ostream* out) {
    switch (kind) {
        case ExchangeError::Kind::TimedOut: *out << "TimedOut"; return;
        case ExchangeError::Kind::Refused: *out << "Refused"; return;
        case ExchangeError::Kind::ChannelClosed: *out << "ChannelClosed"; return;
        case ExchangeError::Kind::TransportFailed: *out << "TransportFailed"; return;
    }
    *out << "ExchangeError::Kind(" << static_cast<int>(kind) << ")";
}

// ConfiguredOff and RepeatedRefusals are printed by name; any other value prints as
// DisabledReason(n).
inline void PrintTo(DisabledReason reason, std::ostream* out) {
    switch (reason) {
        case DisabledReason::ConfiguredOff: *out << "ConfiguredOff"; return;
        case DisabledReason::RepeatedRefusals: *out << "RepeatedRefusals"; return;
    }
    *out << "DisabledReason(" << static_cast<int>(reason) << ")";
}

}  // namespace kestravo_core::devices

namespace kestravo_core::devices::transport {

// Names the three transport progress kinds; any other value prints with its Progress::Kind prefix.
inline void PrintTo(Progress::Kind kind, std::ostream* out) {
    switch (kind) {
        case Progress::Kind::Moved: *out << "Moved"; return;
        case Progress::Kind::WouldBlock: *out << "WouldBlock"; return;
        case Progress::Kind::Ended: *out << "Ended"; return;
    }
    *out << "Progress::Kind(" << static_cast<int>(kind) << ")";
}

// Ready, PeerGone and TimedOut print by name, with the same integer fallback as the enums above.
inline void PrintTo(WaitOutcome outcome, std::ostream* out) {
    switch (outcome) {
        case WaitOutcome::Ready: *out << "Ready"; return;
        case WaitOutcome::PeerGone: *out << "PeerGone"; return;
        case WaitOutcome::TimedOut: *out << "TimedOut"; return;
    }
    *out << "WaitOutcome(" << static_cast<int>(outcome) << ")";
}

}  // namespace kestravo_core::devices::transport
