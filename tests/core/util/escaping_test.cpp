#include "util/escaping.hpp"

#include "util/unicode_properties.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using kestravo_core::util::escaped_bytes;
namespace util = kestravo_core::util;
namespace unicode = kestravo_core::util::unicode;

TEST(Quoted, EscapesOnlyWhatCannotBeShownAsItIs) {
    struct Case {
        const char* name;
        // std::string rather than const char*, so the NUL case can keep its embedded zero byte
        // through the explicit length 9.
        std::string text;
        std::string shown;
    } const cases[] = {
        {"empty", "", R"("")"},
        {"plain ASCII", "Title 1", R"("Title 1")"},
        {"backslash and double quote", R"(a\b"c)", R"("a\\b\"c")"},
        {"single quote stays", "it's", R"("it's")"},
        {"NUL tab CR LF", std::string("a\0b\tc\rd\ne", 9), R"("a\0b\tc\rd\ne")"},
        {"other C0 controls", "\x01\x1b\x1f", R"("\u{1}\u{1b}\u{1f}")"},
        {"DEL and C1 control", "\x7f\xc2\x85", R"("\u{7f}\u{85}")"},
        {"printable non-ASCII stays", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xa5",
         "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xa5\""},
        {"combining acute after e", "e\xcc\x81", R"("e\u{301}")"},
        {"enclosing mark (Me)", "\xe2\x83\x9d", R"("\u{20dd}")"},
        {"other grapheme extend: ZWNJ", "\xe2\x80\x8c", R"("\u{200c}")"},
        {"other grapheme extend: halfwidth voiced mark", "\xef\xbe\x9e", R"("\u{ff9e}")"},
        {"space separators other than U+0020",
         "a\xc2\xa0"
         "b\xe3\x80\x80",
         R"("a\u{a0}b\u{3000}")"},
        {"line and paragraph separators", "\xe2\x80\xa8\xe2\x80\xa9", R"("\u{2028}\u{2029}")"},
        {"format character", "\xef\xbb\xbf", R"("\u{feff}")"},
        {"private use, highest plane", "\xf4\x8f\xbf\xbd", R"("\u{10fffd}")"},
        {"unassigned",
         "\xf1\x90\x80\x80"
         "\xcd\xb8",
         R"("\u{50000}\u{378}")"},
        {"tag character", "\xf3\xa0\x80\xa0", R"("\u{e0020}")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(util::quoted(c.text), c.shown);
    }
}

// Unlike quoted, escaped_bytes also escapes the single quote and never decodes UTF-8, so a
// two-byte sequence comes out as two \x escapes.
TEST(EscapedBytes, PrintableAsciiAsItIsEverythingElseEscaped) {
    struct Case {
        const char* name;
        // std::string for the same reason as above: the NUL and high-byte case needs its explicit
        // length 4.
        std::string bytes;
        std::string shown;
    } const cases[] = {
        {"empty", "", ""},
        {"firmware reply", "1.02\r\n", R"(1.02\r\n)"},
        {"tab", "a\tb", R"(a\tb)"},
        {"quotes and backslash", R"(\'")", R"(\\\'\")"},
        {"space and tilde as is", " ~", " ~"},
        {"ESC starts an SIS command",
         "\x1b"
         "CH1",
         R"(\x1bCH1)"},
        {"NUL, DEL and high bytes", std::string("\0\x7f\x80\xff", 4), R"(\x00\x7f\x80\xff)"},
        {"UTF-8 is shown byte by byte", "\xc3\xa9", R"(\xc3\xa9)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(escaped_bytes(c.bytes), c.shown);
    }
}

TEST(EscapedBytes, EveryByteHasOneShownForm) {
    // Printable ASCII other than the three quoted characters is the only input shown as itself.
    for (int b = 0; b < 256; ++b) {
        SCOPED_TRACE(b);
        // Each of the 256 byte values is passed alone, so every shown form can be checked in
        // isolation.
        std::string shown = escaped_bytes(std::string(1, static_cast<char>(b)));
        bool as_is = b >= 0x20 && b <= 0x7E && b != '\\' && b != '\'' && b != '"';
        if (as_is) {
            EXPECT_EQ(shown, std::string(1, static_cast<char>(b)));
        } else {
            ASSERT_EQ(shown.front(), '\\');
            // Two characters for the named escapes such as \t or \\, four for \x and two hex
            // digits. Which form a given byte gets is not checked here.
            EXPECT_TRUE(shown.size() == 2 || (shown.size() == 4 && shown[1] == 'x'));
        }
    }
}

TEST(UnicodeProperties, RangeBoundaries) {
    // Boundaries of the generated tables: the first and last code points of ranges, and
    // their neighbours, are where an off-by-one in the search would show.
    struct Case {
        char32_t c;
        bool printable;
        bool grapheme_extend;
    } const cases[] = {
        {0x1F, false, false},     {0x20, true, false},     {0x7E, true, false},
        {0x7F, false, false},     {0x9F, false, false},    {0xA0, false, false},
        {0xA1, true, false},      {0xAD, false, false},    {0x2FF, true, false},
        {0x300, true, true},      {0x36F, true, true},     {0x370, true, false},
        {0x377, true, false},     {0x378, false, false},   {0x9BE, true, true},
        {0x200B, false, false},   {0x200C, false, true},   {0x200D, false, false},
        {0xD800, false, false},   {0xDFFF, false, false},  {0xE000, false, false},
        {0xFFFD, true, false},    {0xFFFF, false, false},  {0x1F3A5, true, false},
        {0xE007F, false, true},   {0xE0080, false, false}, {0xE0100, true, true},
        {0xE01EF, true, true},    {0xE01F0, false, false}, {0x10FFFF, false, false},
        {0x110000, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "U+" << static_cast<unsigned>(c.c));
        // The two properties are independent. U+200C extends but is not printable, U+300 is both,
        // and surrogates and U+110000, which lies past the code space, answer false to both.
        EXPECT_EQ(unicode::is_printable(c.c), c.printable);
        EXPECT_EQ(unicode::is_grapheme_extend(c.c), c.grapheme_extend);
    }
}

}  // namespace
