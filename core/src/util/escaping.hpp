#pragma once

#include <string>
#include <string_view>

namespace kestravo_core::util {

/// Appends `text` (valid UTF-8) in double quotes: backslash and double quote escaped with a
/// backslash, NUL/tab/CR/LF as \0 \t \r \n, any other non-printable or grapheme-extending
/// character as \u{hex}. Printable non-ASCII characters and single quotes stay as they are.
void append_quoted(std::string& out, std::string_view text);
std::string quoted(std::string_view text);

/// Appends raw bytes: printable ASCII other than \ ' " as itself; tab, CR, LF, \ ' " as
/// backslash escapes; every other byte as \xNN in lower-case hex.
void append_escaped_bytes(std::string& out, std::string_view bytes);
std::string escaped_bytes(std::string_view bytes);

}  // namespace kestravo_core::util
