#pragma once

// The plain reference the incremental reply scanner is held to, shared by its property test
// and its fuzz target: after every read the scanner must give what this gives for all bytes
// received so far.
#include "protocol/reply_scanner.hpp"
#include "protocol/sis_error.hpp"

#include <cstddef>
#include <string_view>

namespace kestravo_test {

// The longest prefix made of complete, well-formed characters, decoded by code point value so
// it shares nothing with the scanner's own UTF-8 handling.
inline std::string_view valid_prefix(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        std::size_t length = 0;
        char32_t code = 0;
        char32_t least = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2, code = lead & 0x1Fu, least = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3, code = lead & 0x0Fu, least = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4, code = lead & 0x07u, least = 0x10000;
        } else {
            break;
        }
        if (i + length > bytes.size()) {
            break;
        }
        bool well_formed = true;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(bytes[i + k]);
            well_formed = well_formed && (next & 0xC0) == 0x80;
            code = (code << 6) | (next & 0x3Fu);
        }
        if (!well_formed || code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            break;
        }
        i += length;
    }
    return bytes.substr(0, i);
}

inline kestravo_core::protocol::ScanOutcome rescan(const kestravo_core::protocol::ReplyKind& kind,
                                                   std::string_view bytes) {
    using kestravo_core::protocol::Pending;
    using kestravo_core::protocol::SisError;
    const std::string_view text = valid_prefix(bytes);
    if (auto error = SisError::detect(text)) {
        return *error;
    }
    if (auto value = kestravo_core::protocol::parse_reply(kind, text)) {
        return std::move(*value);
    }
    return Pending{};
}

}  // namespace kestravo_test
