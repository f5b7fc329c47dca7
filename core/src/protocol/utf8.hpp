#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestravo_core::protocol::utf8 {

inline bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

/// Index of the character after the one starting at `at` in valid UTF-8 `text`.
inline std::size_t next_character(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    const std::size_t length = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    return at + length < text.size() ? at + length : text.size();
}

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

}  // namespace kestravo_core::protocol::utf8
