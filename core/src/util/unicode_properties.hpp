#pragma once

namespace kestravo_core::util::unicode {

/// Printable: not a control, format, surrogate, private-use, unassigned, line or paragraph
/// separator, and not a space separator other than U+0020.
bool is_printable(char32_t c) noexcept;

/// The Grapheme_Extend property: combining marks and the few other characters that extend a
/// grapheme cluster.
bool is_grapheme_extend(char32_t c) noexcept;

}  // namespace kestravo_core::util::unicode
