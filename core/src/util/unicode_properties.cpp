#include "util/unicode_properties.hpp"

namespace kestravo_core::util::unicode {

// First approximation: C0/C1 controls and the separators are not printable, nothing extends a
// grapheme. Replaced by generated Unicode tables.
bool is_printable(char32_t c) noexcept {
    if (c < 0x20 || (c >= 0x7F && c < 0xA0)) {
        return false;
    }
    return !(c == 0x2028 || c == 0x2029 || (c >= 0xD800 && c < 0xE000) || c > 0x10FFFF);
}

bool is_grapheme_extend(char32_t c) noexcept {
    return c >= 0x300 && c < 0x370;
}

}  // namespace kestravo_core::util::unicode
