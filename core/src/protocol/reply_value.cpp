/*
 * Turns any ReplyValue into the display text the header describes, by visiting the variant once
 * with one branch per alternative, chosen at compile time.
 */
#include "protocol/reply_value.hpp"

#include <type_traits>

namespace kestravo_core::protocol {

std::string text_form(const ReplyValue& value) {
    return std::visit(
        [](const auto& v) -> std::string {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, Text>) {
                return v.text;
            } else if constexpr (std::is_same_v<V, Port> || std::is_same_v<V, Integer>) {
                return std::to_string(v.number);
            } else if constexpr (std::is_same_v<V, Flag>) {
                return v.value ? "1" : "0";
            } else if constexpr (std::is_same_v<V, MacAddress>) {
                // Each byte becomes two uppercase hex digits, high nibble first, so 0xA6 gives
                // "A6"; every byte after the first is preceded by "-".
                constexpr char digits[] = "0123456789ABCDEF";
                std::string text;
                for (std::uint8_t byte : v.bytes) {
                    if (!text.empty()) {
                        text += '-';
                    }
                    text += digits[byte >> 4];
                    text += digits[byte & 0x0F];
                }
                return text;
            } else if constexpr (std::is_same_v<V, Acknowledged>) {
                return v.echo;
            } else if constexpr (std::is_same_v<V, RecordingState>) {
                switch (v) {
                    case RecordingState::Stopped: return "stopped";
                    case RecordingState::Started: return "started";
                    case RecordingState::Paused: return "paused";
                }
                // Reached only when the enum holds a value outside its three named states; the
                // lambda still has to return a string.
                return "";
            } else {
                // Compile-time check that Alarms is the only alternative left, so a variant member
                // without its own branch above stops the build.
                static_assert(std::is_same_v<V, Alarms>);
                std::string text;
                for (const Alarm& alarm : v.items) {
                    // Comparing addresses puts ", " before every item but the first; an empty list
                    // gives "".
                    if (&alarm != &v.items.front()) {
                        text += ", ";
                    }
                    text += alarm.name;
                    text += ':';
                    text += alarm.level;
                }
                return text;
            }
        },
        value);
}

}  // namespace kestravo_core::protocol
