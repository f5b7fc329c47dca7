#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace kestravo_core::protocol {

struct Text {
    std::string text;
    friend bool operator==(const Text&, const Text&) = default;
};
struct Port {
    std::uint16_t number;
    friend bool operator==(const Port&, const Port&) = default;
};
struct Integer {
    std::uint32_t number;
    friend bool operator==(const Integer&, const Integer&) = default;
};
struct Flag {
    bool value;
    friend bool operator==(const Flag&, const Flag&) = default;
};
struct MacAddress {
    std::array<std::uint8_t, 6> bytes;
    friend bool operator==(const MacAddress&, const MacAddress&) = default;
};
/// A command's echo, exactly as matched.
struct Acknowledged {
    std::string echo;
    friend bool operator==(const Acknowledged&, const Acknowledged&) = default;
};
enum class RecordingState : std::uint8_t { Stopped, Started, Paused };
/// One active alarm, texts exactly as the device sent them.
struct Alarm {
    std::string name;
    std::string level;
    friend bool operator==(const Alarm&, const Alarm&) = default;
};
struct Alarms {
    std::vector<Alarm> items;
    friend bool operator==(const Alarms&, const Alarms&) = default;
};

/// The typed value of a recognised reply.
using ReplyValue =
    std::variant<Text, Port, Integer, Flag, MacAddress, Acknowledged, RecordingState, Alarms>;

/// The text form of a value: decimal numbers, "0"/"1" flags, 00-05-A6-0B-12-FF addresses,
/// "stopped"/"started"/"paused", alarms as name:level joined by ", ".
std::string text_form(const ReplyValue& value);

}  // namespace kestravo_core::protocol
