/*
 * Tests the UTF-8 checks. ValidPrefix is fed text in pieces and appends to an output string only
 * the bytes of the longest valid prefix; ended() reports when an invalid byte has stopped it.
 * is_valid checks a whole buffer at once. A randomized test checks that the two agree.
 */
#include "util/utf8.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace kestravo_core::util::utf8 {
namespace {

// An unfinished sequence at the end of the last piece is held back without setting ended(), since
// a later piece could complete it. Once a byte arrives that cannot continue it, ended() becomes
// true and later pieces add nothing.
TEST(Utf8ValidPrefix, KeepsTheLongestValidPrefixOfThePieces) {
    struct Case {
        std::string_view label;
        std::vector<std::string> pieces;
        std::string prefix;
        bool ended;
    };
    const Case cases[] = {
        {"ascii", {"ab", "c"}, "abc", false},
        {"two-byte split", {"H\xC3", "\xB6r"}, "H\xC3\xB6r", false},
        {"four-byte over four pieces",
         {"\xF0", "\x9F", "\x98", "\x80!"},
         "\xF0\x9F\x98\x80!",
         false},
        {"unfinished at the end is held back", {"a\xE2\x82"}, "a", false},
        {"unfinished then ASCII", {"a\xE2\x82", "b"}, "a", true},
        {"invalid byte",
         {"ab\xFF"
          "cd"},
         "ab",
         true},
        {"nothing after the end counts", {"a\x80", "bcd"}, "a", true},
        {"overlong two-byte", {"\xC0\x80"}, "", true},
        {"overlong three-byte", {"x\xE0\x80\x80"}, "x", true},
        {"overlong three-byte split", {"x\xE0", "\x80\x80"}, "x", true},
        {"surrogate", {"\xED\xA0\x80"}, "", true},
        {"last below surrogates", {"\xED\x9F\xBF"}, "\xED\x9F\xBF", false},
        {"above U+10FFFF", {"\xF4\x90\x80\x80"}, "", true},
        {"U+10FFFF", {"\xF4\x8F\xBF\xBF"}, "\xF4\x8F\xBF\xBF", false},
        {"F5 lead", {"\xF5\x80\x80\x80"}, "", true},
        {"NUL is valid", {std::string("a\0b", 3)}, std::string("a\0b", 3), false},
        {"empty pieces", {"", "a", ""}, "a", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh ValidPrefix for each case, because it carries a held-back partial sequence from
        // one append to the next, as in the two-byte split.
        ValidPrefix valid;
        std::string text;
        for (const std::string& piece : c.pieces) {
            valid.append(piece, text);
        }
        EXPECT_EQ(text, c.prefix);
        EXPECT_EQ(valid.ended(), c.ended);
    }
}

// The cut-short cases are invalid here, whereas ValidPrefix only holds such a tail back: for
// is_valid the end of the buffer is final.
TEST(Utf8, RejectsEveryMalformedForm) {
    struct {
        std::string_view bytes;
        bool valid;
    } cases[] = {
        {"plain", true},
        {"\xC3\xA9", true},           // é
        {"\xE2\x82\xAC", true},       // €
        {"\xF0\x9F\x98\x80", true},   // an emoji
        {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
        {"\xC0\xAF", false},          // overlong "/"
        {"\xE0\x80\xAF", false},      // overlong, 3 bytes
        {"\xED\xA0\x80", false},      // a surrogate
        {"\xF4\x90\x80\x80", false},  // past U+10FFFF
        {"\xC3", false},              // cut short
        {"\xE2\x82", false},          // cut short
        {"\x80", false},              // a lone continuation
        {"\xC3\x28", false},          // a bad continuation
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.bytes));
        EXPECT_EQ(is_valid(c.bytes), c.valid);
    }
}

// The whole-buffer check and the streaming prefix are two codings of one rule: over random
// bytes split at random, a buffer is valid exactly when the prefix takes all of it.
TEST(Utf8, WholeBufferCheckAgreesWithTheStreamingPrefix) {
    // Bytes that make up or break sequences, so both answers occur often.
    const unsigned char alphabet[] = {'a',  'b',  ' ',  '~',  0x00, 0x7F, 0x80,
                                      0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC2,
                                      0xDF, 0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5};
    // A fixed seed draws the same 20000 buffers on every run, so a failure repeats.
    std::mt19937 random(20261212);
    std::uniform_int_distribution<std::size_t> pick(0, sizeof alphabet - 1);
    // Lengths 0 to 8 include the empty buffer and are long enough for a four-byte sequence with
    // bytes around it.
    std::uniform_int_distribution<std::size_t> length(0, 8);
    int valid_seen = 0;
    int invalid_seen = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string bytes;
        for (std::size_t n = length(random); n > 0; --n) {
            bytes += static_cast<char>(alphabet[pick(random)]);
        }
        ValidPrefix prefix;
        std::string text;
        std::size_t at = 0;
        while (at < bytes.size()) {
            // Each piece takes between 1 byte and all remaining bytes, so splits can fall
            // anywhere, including inside a sequence. With 5 bytes left, the piece is 1 to 5 bytes
            // long.
            const std::size_t piece =
                std::uniform_int_distribution<std::size_t>(1, bytes.size() - at)(random);
            prefix.append(std::string_view(bytes).substr(at, piece), text);
            at += piece;
        }
        const bool valid = is_valid(bytes);
        // The prefix took everything exactly when text equals bytes. A held-back unfinished tail
        // leaves text shorter, which matches is_valid rejecting a buffer that is cut short.
        ASSERT_EQ(valid, text == bytes) << ::testing::PrintToString(bytes);
        (valid ? valid_seen : invalid_seen) += 1;
    }
    // Both outcomes must be well represented, or the agreement says little.
    EXPECT_GT(valid_seen, 3000);
    // Out of 20000 rounds, these bounds ask for more than 15% valid buffers and more than 10%
    // invalid ones.
    EXPECT_GT(invalid_seen, 2000);
}

}  // namespace
}  // namespace kestravo_core::util::utf8
