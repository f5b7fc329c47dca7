#include "util/unicode_properties.hpp"

#include <algorithm>

namespace kestravo_core::util::unicode {
namespace {

struct CodePointRange {
    char32_t first;
    char32_t last;
};

#include "util/unicode_tables.inc"

template <std::size_t N>
bool in_ranges(const CodePointRange (&ranges)[N], char32_t c) noexcept {
    // The first range whose end is not below `c` is the only one that can hold it.
    const CodePointRange* it = std::lower_bound(
        ranges, ranges + N, c,
        [](const CodePointRange& range, char32_t value) { return range.last < value; });
    return it != ranges + N && it->first <= c;
}

}  // namespace

bool is_printable(char32_t c) noexcept {
    // ASCII is by far the most common input; skip the search for it.
    if (c < 0x80) {
        return c >= 0x20 && c < 0x7F;
    }
    return in_ranges(k_printable, c);
}

bool is_grapheme_extend(char32_t c) noexcept {
    if (c < 0x300) {
        return false;
    }
    return in_ranges(k_grapheme_extend, c);
}

}  // namespace kestravo_core::util::unicode
