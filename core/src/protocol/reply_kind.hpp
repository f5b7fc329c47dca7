#pragma once

#include <cstdint>
#include <string>

namespace kestravo_core::protocol {

/// Which reply grammar an instruction's answer must match.
struct ReplyKind {
    enum class Tag : std::uint8_t {
        Text,
        Port,
        Integer,
        Flag,
        MacAddress,
        RecordingState,
        Alarms,
        Echo,        // parameter: the exact expected echo
        EchoedText,  // parameter: the exact expected prefix
    };
    Tag tag;
    std::string parameter;
};

}  // namespace kestravo_core::protocol
