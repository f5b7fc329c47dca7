#pragma once

// Pieces of the reply grammars shared by `parse_reply` and `ReplyScanner`. Each `..._at`
// function tries one grammar at one position and includes the CR LF that must follow.

#include "protocol/reply_value.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace kestravo_core::protocol::grammar {

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

inline bool crlf_at(std::string_view text, std::size_t at) {
    return at + 1 < text.size() && text[at] == '\r' && text[at + 1] == '\n';
}

/// Appends a digit to a decimal number, saturating far above any value a reply may carry, so
/// a run of any length costs no more than its scan.
inline std::uint64_t push_digit(std::uint64_t number, char digit) {
    constexpr std::uint64_t k_saturated = std::uint64_t{1} << 40;
    const std::uint64_t next = number * 10 + static_cast<std::uint64_t>(digit - '0');
    return next < k_saturated ? next : k_saturated;
}

/// The Port (`port`) or Integer value of a digit run, nothing when it overflows the type.
std::optional<ReplyValue> number_value(bool port, std::uint64_t number);

/// Widths of the fixed-size value parts with their CR LF.
inline constexpr std::size_t k_digit_width = 3;         // "1" CR LF
inline constexpr std::size_t k_mac_address_width = 19;  // "00-05-A6-0B-12-FF" CR LF

std::optional<ReplyValue> flag_at(std::string_view text, std::size_t at);
std::optional<ReplyValue> recording_state_at(std::string_view text, std::size_t at);
std::optional<ReplyValue> mac_address_at(std::string_view text, std::size_t at);
std::optional<ReplyValue> echo_at(std::string_view text, std::size_t at, std::string_view echo);

/// One complete alarm item "<name:N,level:L>" starting at `at`.
struct AlarmItem {
    std::string_view name;
    std::string_view level;
    std::size_t end;  // just after ">"
};
std::optional<AlarmItem> alarm_item_at(std::string_view text, std::size_t at);

}  // namespace kestravo_core::protocol::grammar
