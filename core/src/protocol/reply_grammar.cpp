/*
 * Matches one reply shape at one position of the received text. Each matcher checks its fixed
 * pattern, then requires CR LF right after it through `crlf_at`; on any mismatch it returns
 * nothing. `alarm_item_at` matches a single item and leaves chaining items with "*" to its caller.
 * Its name and level views point into `text`.
 */
#include "protocol/reply_grammar.hpp"

#include <limits>

namespace kestravo_core::protocol::grammar {
namespace {

// Accepts either letter case; -1 marks a non-hex character.
int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

}  // namespace

// `push_digit` saturates at 2^40, above both limits, so an overlong run is refused here rather
// than wrapping: 70000 as a port gives nothing.
std::optional<ReplyValue> number_value(bool port, std::uint64_t number) {
    if (port) {
        if (number > std::numeric_limits<std::uint16_t>::max()) {
            return std::nullopt;
        }
        return Port{static_cast<std::uint16_t>(number)};
    }
    if (number > std::numeric_limits<std::uint32_t>::max()) {
        return std::nullopt;
    }
    return Integer{static_cast<std::uint32_t>(number)};
}

std::optional<ReplyValue> flag_at(std::string_view text, std::size_t at) {
    // Exactly one digit before CR LF: "1\r\n" is true, "10\r\n" matches nothing.
    if (at < text.size() && (text[at] == '0' || text[at] == '1') && crlf_at(text, at + 1)) {
        return Flag{text[at] == '1'};
    }
    return std::nullopt;
}

std::optional<ReplyValue> recording_state_at(std::string_view text, std::size_t at) {
    // The `at` bound check comes first, so `text[at]` below is always in range.
    if (at >= text.size() || !crlf_at(text, at + 1)) {
        return std::nullopt;
    }
    switch (text[at]) {
        case '0': return RecordingState::Stopped;
        case '1': return RecordingState::Started;
        case '2': return RecordingState::Paused;
        default: return std::nullopt;
    }
}

std::optional<ReplyValue> mac_address_at(std::string_view text, std::size_t at) {
    // Guarantees the 17 address characters are readable; the CR LF is checked separately at at +
    // 17.
    if (text.size() < at + k_mac_address_width) {
        return std::nullopt;
    }
    MacAddress address{};
    for (std::size_t group = 0; group < 6; ++group) {
        const std::size_t pos = at + group * 3;
        const int high = hex_digit(text[pos]);
        const int low = hex_digit(text[pos + 1]);
        // Only groups 0 to 4 are followed by '-'. Group 2 of "00-05-a6-12-34-56" reads 'a' and
        // '6', giving 0xA6 = 166.
        if (high < 0 || low < 0 || (group < 5 && text[pos + 2] != '-')) {
            return std::nullopt;
        }
        address.bytes[group] = static_cast<std::uint8_t>(high * 16 + low);
    }
    if (!crlf_at(text, at + 17)) {
        return std::nullopt;
    }
    return address;
}

std::optional<ReplyValue> echo_at(std::string_view text, std::size_t at, std::string_view echo) {
    // An empty `echo` matches a bare CR LF.
    if (text.substr(at).starts_with(echo) && crlf_at(text, at + echo.size())) {
        return Acknowledged{std::string(echo)};
    }
    return std::nullopt;
}

std::optional<AlarmItem> alarm_item_at(std::string_view text, std::size_t at) {
    constexpr std::string_view open = "<name:";
    constexpr std::string_view middle = ",level:";
    if (!text.substr(at).starts_with(open)) {
        return std::nullopt;
    }
    const std::size_t name_begin = at + open.size();
    // The name ends at the first ',' or '>', so it cannot contain either; a '>' first fails the
    // ",level:" check. The level runs to the next '>' and may contain commas.
    // "<name:Fan,level:High>" gives name "Fan", level "High", and `end` just past '>'.
    const std::size_t name_end = text.find_first_of(",>", name_begin);
    if (name_end == std::string_view::npos || !text.substr(name_end).starts_with(middle)) {
        return std::nullopt;
    }
    const std::size_t level_begin = name_end + middle.size();
    const std::size_t level_end = text.find('>', level_begin);
    if (level_end == std::string_view::npos) {
        return std::nullopt;
    }
    return AlarmItem{
        .name = text.substr(name_begin, name_end - name_begin),
        .level = text.substr(level_begin, level_end - level_begin),
        .end = level_end + 1,
    };
}

}  // namespace kestravo_core::protocol::grammar
