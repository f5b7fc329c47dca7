/*
 * Feeds `ValidPrefix` pieces one append at a time, then checks the accumulated text and whether
 * `ended()` says the valid run is over. A sequence split across pieces is completed once its bytes
 * arrive. An unfinished sequence at the end is held back without ending. An invalid byte, an
 * overlong form, a surrogate or a value above U+10FFFF ends the prefix for good.
 */
#include "protocol/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestravo_core::protocol::utf8 {
namespace {

TEST(Utf8ValidPrefix, KeepsTheLongestValidPrefixOfThePieces) {
    struct Case {
        std::string_view label;
        std::vector<std::string> pieces;
        std::string prefix;
        bool ended;
    };
    // "a\xE2\x82" alone is not ended, because a later piece could complete it. A following "b"
    // proves it broken, which gives "a" with ended true.
    const Case cases[] = {
        {"ascii", {"ab", "c"}, "abc", false},
        {"two-byte split", {"H\xC3", "\xB6r"}, "H\xC3\xB6r", false},
        {"four-byte over four pieces",
         {"\xF0", "\x9F", "\x98", "\x80!"},
         "\xF0\x9F\x98\x80!",
         false},
        {"unfinished at the end is held back", {"a\xE2\x82"}, "a", false},
        {"unfinished then ASCII", {"a\xE2\x82", "b"}, "a", true},
        {"invalid byte", {"ab\xFF" "cd"}, "ab", true},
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
        ValidPrefix valid;
        std::string text;
        for (const std::string& piece : c.pieces) {
            valid.append(piece, text);
        }
        EXPECT_EQ(text, c.prefix);
        EXPECT_EQ(valid.ended(), c.ended);
    }
}

}  // namespace
}  // namespace kestravo_core::protocol::utf8
