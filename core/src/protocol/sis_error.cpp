/*
 * Recognises device error lines, "E" plus exactly two digits on a line of their own, and renders
 * them as text. detect runs each complete line of a reply through from_line, and text joins the
 * code with the fixed message table.
 */
#include "protocol/sis_error.hpp"

namespace kestravo_core::protocol {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<SisError> SisError::from_line(std::string_view line) {
    if (line.size() != 3 || line[0] != 'E' || !is_digit(line[1]) || !is_digit(line[2])) {
        return std::nullopt;
    }
    // "E13" gives 1*10+3 = 13, so codes always lie in 0..99.
    return SisError{static_cast<std::uint8_t>((line[1] - '0') * 10 + (line[2] - '0'))};
}

std::optional<SisError> SisError::detect(std::string_view received) {
    // Only complete lines count: whatever follows the last CR LF may still be growing.
    const std::size_t last = received.rfind("\r\n");
    if (last == std::string_view::npos) {
        return std::nullopt;
    }
    // complete ends in CR LF, so every find below succeeds; for "OK\r\nE10\r\nE1" the lines "OK"
    // and "E10" are checked and the still-growing "E1" is not.
    const std::string_view complete = received.substr(0, last + 2);
    std::size_t start = 0;
    while (start < complete.size()) {
        const std::size_t end = complete.find("\r\n", start);
        if (auto error = from_line(complete.substr(start, end - start))) {
            return error;
        }
        start = end + 2;
    }
    return std::nullopt;
}

std::string_view SisError::message() const {
    switch (code) {
        case 10: return "unrecognized command";
        case 12: return "invalid port number";
        case 13: return "invalid parameter (number is out of range)";
        case 14: return "not valid for this configuration";
        case 17: return "invalid command for signal type";
        case 18: return "system timed out";
        case 22: return "busy";
        case 24: return "privilege violation";
        case 26: return "maximum connections exceeded";
        case 28: return "bad file name or file not found";
        // Any other code, including ones from_line accepts, gets this generic text.
        default: return "undocumented error code";
    }
}

std::string SisError::text() const {
    std::string text = "E";
    // Two digits are always written; "% 10" keeps the tens digit in 0..9 even above 99, so 123
    // gives "23".
    text += static_cast<char>('0' + code / 10 % 10);
    text += static_cast<char>('0' + code % 10);
    text += ": ";
    text += message();
    return text;
}

}  // namespace kestravo_core::protocol
