/*
 * Validates, decodes and measures UTF-8, and grows a valid prefix across pieces; sequence_length
 * and fits hold the well-formedness rules, while decode and first_characters_size assume valid
 * input and look only at lead bytes.
 */
#include "util/utf8.hpp"

namespace kestravo_core::util::utf8 {
namespace {

// Length of the sequence a lead byte opens; 0 for a byte that cannot open one.
std::uint8_t sequence_length(unsigned char lead) {
    if (lead < 0x80)
        return 1;
    if (lead < 0xC2)
        return 0;  // continuation bytes and overlong two-byte leads
    if (lead < 0xE0)
        return 2;
    if (lead < 0xF0)
        return 3;
    if (lead < 0xF5)
        return 4;
    // Leads from 0xF5 up would encode code points above U+10FFFF.
    return 0;
}

// Whether `byte` may stand at `index` (1 to 3) of a sequence opened by `lead`. The narrowed
// second-byte ranges exclude overlong forms, surrogates and code points above U+10FFFF.
bool fits(unsigned char lead, std::size_t index, unsigned char byte) {
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // For example, 0xE0 followed by 0x9F would be an overlong three-byte form, so it is rejected.
    if (index == 1) {
        switch (lead) {
            case 0xE0: low = 0xA0; break;
            case 0xED: high = 0x9F; break;
            case 0xF0: low = 0x90; break;
            case 0xF4: high = 0x8F; break;
            default: break;
        }
    }
    return byte >= low && byte <= high;
}

}  // namespace

bool is_valid(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        const std::uint8_t length = sequence_length(lead);
        // A sequence longer than the bytes left is truncated, and therefore invalid.
        if (length == 0 || bytes.size() - i < length) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            if (!fits(lead, k, static_cast<unsigned char>(bytes[i + k]))) {
                return false;
            }
        }
        i += length;
    }
    return true;
}

char32_t decode(std::string_view text, std::size_t& at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) {
        ++at;
        return lead;
    }
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    // The lead keeps 7 minus length bits: é, bytes C3 A9, gives 0x03, then (0x03 << 6) | 0x29 =
    // 0xE9.
    char32_t value = lead & (0x7Fu >> length);
    for (std::size_t k = 1; k < length && at + k < text.size(); ++k) {
        value = (value << 6) | (static_cast<unsigned char>(text[at + k]) & 0x3Fu);
    }
    at += length;
    return value;
}

std::size_t first_characters_size(std::string_view text, std::size_t count) {
    std::size_t characters = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!is_continuation(text[i])) {
            // Only lead bytes are counted: for aéb (61 C3 A9 62) and count 2, the third lead sits
            // at index 3, which is returned.
            if (characters == count) {
                return i;
            }
            ++characters;
        }
    }
    return std::string_view::npos;
}

void ValidPrefix::append(std::string_view bytes, std::string& text) {
    if (ended_) {
        return;
    }
    std::size_t i = 0;
    // Finish the character the previous piece ended in.
    while (have_ < need_ && i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(pending_[0]);
        if (!fits(lead, have_, static_cast<unsigned char>(bytes[i]))) {
            ended_ = true;
            return;
        }
        pending_[have_++] = bytes[i++];
    }
    // Still incomplete: the whole piece went into pending_.
    if (have_ < need_) {
        return;
    }
    if (need_ != 0) {
        text.append(pending_.data(), need_);
        have_ = need_ = 0;
    }

    // Bytes are appended in one run, from start to wherever the prefix stops.
    const std::size_t start = i;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        const std::uint8_t length = sequence_length(lead);
        std::size_t k = 1;
        while (length != 0 && k < length && i + k < bytes.size() &&
               fits(lead, k, static_cast<unsigned char>(bytes[i + k]))) {
            ++k;
        }
        // A byte that fails to fit before the piece ends is invalid and ends the prefix; the valid
        // bytes before i are still appended below.
        if (length == 0 || (k < length && i + k < bytes.size())) {
            ended_ = true;
            break;
        }
        if (k < length) {
            // The piece ends inside a character that is valid so far.
            text.append(bytes.substr(start, i - start));
            // For example, a piece ending in E2 82 leaves have_ 2 and need_ 3; a next piece
            // starting with AC completes the character.
            for (std::size_t j = 0; j < k; ++j) {
                pending_[j] = bytes[i + j];
            }
            have_ = static_cast<std::uint8_t>(k);
            need_ = length;
            return;
        }
        i += length;
    }
    text.append(bytes.substr(start, i - start));
}

}  // namespace kestravo_core::util::utf8
