/*
 * Quotes UTF-8 text for display by decoding each character and writing either a short escape, a
 * hex escape or its original bytes; raw bytes are escaped one at a time, with hex for anything
 * outside printable ASCII.
 */
#include "util/escaping.hpp"

#include "util/unicode_properties.hpp"
#include "util/utf8.hpp"

#include <cstdint>

namespace kestravo_core::util {
namespace {

constexpr char k_hex[] = "0123456789abcdef";

void append_unicode_escape(std::string& out, char32_t c) {
    out += "\\u{";
    bool started = false;
    for (int shift = 20; shift >= 0; shift -= 4) {
        unsigned nibble = (c >> shift) & 0xF;
        if (nibble != 0 || started || shift == 0) {
            out += k_hex[nibble];
            started = true;
        }
    }
    out += '}';
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t start = i;
        char32_t c = utf8::decode(text, i);
        // The continue statements restart the while loop and skip the generic path below.
        switch (c) {
            case U'\\': out += "\\\\"; continue;
            case U'"': out += "\\\""; continue;
            case U'\0': out += "\\0"; continue;
            case U'\t': out += "\\t"; continue;
            case U'\r': out += "\\r"; continue;
            case U'\n': out += "\\n"; continue;
            default: break;
        }
        // Grapheme-extending characters are escaped even when printable, since they would
        // otherwise attach to the quote or escape before them.
        if (unicode::is_grapheme_extend(c) || !unicode::is_printable(c)) {
            append_unicode_escape(out, c);
        } else {
            // Printable characters are copied as their original bytes rather than re-encoded.
            out.append(text.substr(start, i - start));
        }
    }
    out += '"';
}

std::string quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    append_quoted(out, text);
    return out;
}

void append_escaped_bytes(std::string& out, std::string_view bytes) {
    for (char ch : bytes) {
        auto b = static_cast<std::uint8_t>(ch);
        switch (b) {
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case '\\': out += "\\\\"; break;
            case '\'': out += "\\'"; break;
            case '"': out += "\\\""; break;
            default:
                if (b >= 0x20 && b <= 0x7E) {
                    out += ch;
                } else {
                    // Byte 0x1B, for example, becomes \x1b.
                    out += "\\x";
                    out += k_hex[b >> 4];
                    out += k_hex[b & 0xF];
                }
        }
    }
}

std::string escaped_bytes(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    append_escaped_bytes(out, bytes);
    return out;
}

}  // namespace kestravo_core::util
