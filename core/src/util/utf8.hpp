#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

/// UTF-8 as every layer needs it: validation, character steps and decoding. "Valid" means
/// well-formed: no overlong forms, no surrogates, nothing past U+10FFFF.
namespace kestravo_core::util::utf8 {

inline bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

/// Whether `bytes` is valid UTF-8 as a whole.
bool is_valid(std::string_view bytes);

/// Index of the character after the one starting at `at` in valid UTF-8 `text`.
inline std::size_t next_character(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    const std::size_t length = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    return at + length < text.size() ? at + length : text.size();
}

/// Decodes the character starting at `at` in valid UTF-8 `text` and moves `at` past it.
char32_t decode(std::string_view text, std::size_t& at);

/// Byte length of the first `count` characters of valid UTF-8 `text`, or npos when it has no
/// more than `count` characters.
std::size_t first_characters_size(std::string_view text, std::size_t count);

/// Grows the longest valid UTF-8 prefix of a byte stream that arrives in pieces. A character
/// split between pieces is held back until it is complete; the first invalid byte ends the
/// prefix for good, whatever arrives later.
class ValidPrefix {
public:
    /// Appends to `text` what `bytes` adds to the valid prefix.
    void append(std::string_view bytes, std::string& text);
    bool ended() const { return ended_; }

private:
    std::array<char, 4> pending_{};
    std::uint8_t have_ = 0;
    std::uint8_t need_ = 0;
    bool ended_ = false;
};

}  // namespace kestravo_core::util::utf8
