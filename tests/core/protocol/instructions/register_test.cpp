/*
 * Tests `register_write_instruction`, which frames a value as ESC "M", the register number, "*",
 * the value, "RCDR" and CR. It expects an echoed-text reply prefixed "Rcdr" plus the "M<number>*"
 * part. Each call writes a debug span record to the `register_write` target. Values longer than
 * 127 characters are cut to 127, counted in UTF-8 characters, with one warning. Values containing
 * an ASCII control character are refused with an error naming the register and the first such
 * character. Log records are captured per case through `LogCapture::Scope`.
 */
#include "protocol/instructions/register.hpp"

#include "protocol/catalogue.hpp"
#include "support/log_capture.hpp"
#include "tracing/targets.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestravo_core::protocol {
namespace {

using kestravo_test::LogCapture;
using kestravo_test::LogRecord;
using tracing::Level;

// The debug record's text starts with this span name. The span test appends "; self=" and the
// quoted value to it.
const std::string_view span_name = "Building the wire instruction for writing value into register";
// This must match the warning text exactly, because `count_warnings` compares whole strings.
const std::string_view curtail_warning =
    "Value exceeded 127 characters and will be curtailed to 127.";

// Builds a value from repeated units, so multi-byte characters can be counted in characters rather
// than bytes.
std::string repeat(std::string_view unit, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) {
        text += unit;
    }
    return text;
}

// Counts only Warn records with the curtail text, so the debug span record present in every call
// is ignored.
std::size_t count_warnings(const std::vector<LogRecord>& records) {
    std::size_t warnings = 0;
    for (const auto& record : records) {
        if (record.level == Level::Warn && record.text == curtail_warning) {
            ++warnings;
        }
    }
    return warnings;
}

TEST(RegisterWrite, WireAndEchoPrefixFollowTheRegisterNumber) {
    struct Case {
        Register target;
        std::string_view value;
        std::string wire;
        std::string prefix;
    };
    // The number after "M" depends on the register, for example Title gives "M13*" and Contributor
    // gives "M0*". An empty value still gets the full frame. Stars, "RCDR" and spaces inside the
    // value are copied unchanged.
    const Case cases[] = {
        {Register::Title, "Lecture 1", "\x1BM13*Lecture 1RCDR\r", "RcdrM13*"},
        {Register::Title, "", "\x1BM13*RCDR\r", "RcdrM13*"},
        {Register::Contributor, "Ada", "\x1BM0*AdaRCDR\r", "RcdrM0*"},
        {Register::Course, "CS101", "\x1BM16*CS101RCDR\r", "RcdrM16*"},
        {Register::Language, "de", "\x1BM7*deRCDR\r", "RcdrM7*"},
        {Register::Publisher, "ETH", "\x1BM8*ETHRCDR\r", "RcdrM8*"},
        {Register::SystemName, "room-4", "\x1BM15*room-4RCDR\r", "RcdrM15*"},
        // Characters that mean something to SIS but are not control characters go as given.
        {Register::Subject, "a*bRCDR c", "\x1BM12*a*bRCDR cRCDR\r", "RcdrM12*"},
        {Register::Type, " padded ", "\x1BM14* padded RCDR\r", "RcdrM14*"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(canonical_name(c.target)) + " " + std::string(c.value));
        const auto instruction = register_write_instruction(c.target, c.value);
        ASSERT_TRUE(instruction.has_value()) << instruction.error().message();
        EXPECT_EQ(instruction->name, canonical_name(c.target));
        EXPECT_EQ(instruction->wire, c.wire);
        EXPECT_EQ(instruction->reply.tag, ReplyKind::Tag::EchoedText);
        EXPECT_EQ(instruction->reply.parameter, c.prefix);
    }
}

TEST(RegisterWrite, ReadAndWriteOfOneRegisterShareTheName) {
    const auto title = register_write_instruction(Register::Title, "x");
    ASSERT_TRUE(title.has_value());
    EXPECT_EQ(title->name, read_instruction(ReadField::Title).name);
}

TEST(RegisterWrite, LongValuesAreCurtailedToCharactersNotBytes) {
    struct Case {
        std::string_view label;
        std::string value;
        std::string sent;
        std::size_t warnings;
    };
    // Limits are in characters. 127 four-byte characters (508 bytes) pass whole. The mixed unit
    // "aé€😀" is 4 characters, so 50 units make 200 characters. 127 = 31 × 4 + 3, so 31 units plus
    // "aé€" are kept, with one warning.
    const Case cases[] = {
        {"127 ASCII", repeat("a", 127), repeat("a", 127), 0},
        {"128 ASCII", repeat("a", 127) + "b", repeat("a", 127), 1},
        {"100 two-byte", repeat("é", 100), repeat("é", 100), 0},
        {"127 four-byte", repeat("😀", 127), repeat("😀", 127), 0},
        {"128 three-byte", repeat("€", 128), repeat("€", 127), 1},
        {"mixed, 200", repeat("aé€😀", 50), repeat("aé€😀", 31) + "aé€", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A new scope per case, so records and warnings from earlier cases never add to this
        // case's count.
        LogCapture::Scope log(tracing::targets::register_write);
        const auto instruction = register_write_instruction(Register::Title, c.value);
        ASSERT_TRUE(instruction.has_value());
        EXPECT_EQ(instruction->wire, "\x1BM13*" + c.sent + "RCDR\r");
        EXPECT_EQ(count_warnings(log.records()), c.warnings);
    }
}

TEST(RegisterWrite, LogsTheSpanThenTheWarning) {
    LogCapture::Scope log(tracing::targets::register_write);
    // The unit `"q"` is 3 characters, so 50 repeats make 150 characters, above 127. This produces
    // exactly the span record followed by one warning.
    ASSERT_TRUE(register_write_instruction(Register::SystemName, repeat("\"q\"", 50)).has_value());
    const auto records = log.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, Level::Debug);
    EXPECT_EQ(records[0].target, tracing::targets::register_write);
    // The span logs the value as given, all 150 characters and not curtailed, wrapped in quotes
    // with each inner quote escaped as `\"`.
    EXPECT_EQ(records[0].text, std::string(span_name) + "; self=SystemName value=\"" +
                                   repeat("\\\"q\\\"", 50) + "\"");
    EXPECT_EQ(records[1].level, Level::Warn);
    EXPECT_EQ(records[1].target, tracing::targets::register_write);
    EXPECT_EQ(records[1].text, curtail_warning);
}

TEST(RegisterWrite, RefusesControlCharactersBeforeBuilding) {
    struct Case {
        Register target;
        std::string value;
        std::string message;
    };
    // The message uses the register's upper-case name and the character's code point as "U+" and
    // four hex digits. CR, ESC, NUL, TAB, LF and DEL are all refused.
    const Case cases[] = {
        {Register::Title, "Intro\rQ",
         "register `TITLE` value contains the control character U+000D, which would end or "
         "alter the SIS command"},
        {Register::Presenter,
         "Ada\x1B"
         "1STRC",
         "register `PRESENTER` value contains the control character U+001B, which would end or "
         "alter the SIS command"},
        {Register::SystemName, std::string("a\0b", 3),
         "register `SYSTEMNAME` value contains the control character U+0000, which would end "
         "or alter the SIS command"},
        {Register::Course, "tab\there",
         "register `COURSE` value contains the control character U+0009, which would end or "
         "alter the SIS command"},
        {Register::Rights, "é\x7F",
         "register `RIGHTS` value contains the control character U+007F, which would end or "
         "alter the SIS command"},
        // The first control character is named, even past the 127 characters that would be kept.
        {Register::Type, repeat("x", 200) + "\n\r",
         "register `TYPE` value contains the control character U+000A, which would end or "
         "alter the SIS command"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        LogCapture::Scope log(tracing::targets::register_write);
        const auto instruction = register_write_instruction(c.target, c.value);
        ASSERT_FALSE(instruction.has_value());
        EXPECT_EQ(instruction.error().register_name, canonical_name(c.target));
        EXPECT_EQ(instruction.error().message(), c.message);
        // The attempt is visible in the span; nothing is announced as curtailed.
        const auto records = log.records();
        // A refused value still leaves its span record, and only that record. No warning appears
        // even when the value exceeds 127 characters.
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, Level::Debug);
        EXPECT_EQ(count_warnings(records), 0u);
    }
}

TEST(RegisterWrite, CharactersBeyondAsciiControlsAreAccepted) {
    // U+0085 (a C1 control) and U+2028 are not SIS terminators; space and DEL's neighbour pass.
    const std::string value = "\u0085 \u2028 ~ ";
    const auto instruction = register_write_instruction(Register::Title, value);
    ASSERT_TRUE(instruction.has_value());
    // Accepted values go onto the wire byte for byte, with no escaping.
    EXPECT_EQ(instruction->wire, "\x1BM13*" + value + "RCDR\r");
}

}  // namespace
}  // namespace kestravo_core::protocol
