/*
 * Pins down how `SisError` finds a device error in received bytes and how it renders a code.
 * `detect` accepts only a whole line made of "E" and two decimal digits ended by CR LF, at the
 * start or right after an earlier CR LF, and reports only the first such line. `text` and
 * `message` give fixed wording per code, with one shared fallback for codes the table lacks.
 */
#include "protocol/sis_error.hpp"

#include <gtest/gtest.h>

namespace kestravo_core::protocol {
namespace {

TEST(SisErrorDetect, FirstCompleteErrorLineOnly) {
    struct Case {
        std::string_view label;
        std::string_view received;
        std::optional<std::uint8_t> code;
    };
    // A line still missing its CR LF never counts, even after finished lines. A lone LF or CR does
    // not begin a line, so "x\nE10\r\n" holds no error. Any extra byte in the line, such as a
    // space, a third digit or an added CR, rejects it.
    const Case cases[] = {
        {"plain", "E10\r\n", 10},
        {"undocumented", "E05\r\n", 5},
        {"highest", "E99\r\n", 99},
        {"zero", "E00\r\n", 0},
        {"no CR LF yet", "E10", std::nullopt},
        {"CR only", "E10\r", std::nullopt},
        {"after another line", "Rcdr\r\nE13\r\n", 13},
        {"first of two", "E13\r\nE14\r\n", 13},
        {"followed by an unfinished line", "E22\r\nmore", 22},
        {"lower case", "e10\r\n", std::nullopt},
        {"one digit", "E1\r\n", std::nullopt},
        {"three digits", "E100\r\n", std::nullopt},
        {"hex digit", "E1A\r\n", std::nullopt},
        {"leading space", " E10\r\n", std::nullopt},
        {"trailing space", "E10 \r\n", std::nullopt},
        {"unfinished after a text line", "1.12\r\nE10", std::nullopt},
        {"lone LF is not a line end", "x\nE10\r\n", std::nullopt},
        {"lone CR is not a line end", "x\rE10\r\n", std::nullopt},
        {"CR before CR LF", "E10\r\r\n", std::nullopt},
        {"empty", "", std::nullopt},
        {"after an empty line", "\r\nE24\r\n", 24},
        {"non-ASCII line before", "äöü\r\nE28\r\n", 28},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const auto error = SisError::detect(c.received);
        // Checking presence first, and stopping on a mismatch, keeps `*c.code` below from being
        // read when it is empty.
        ASSERT_EQ(error.has_value(), c.code.has_value());
        if (error) {
            EXPECT_EQ(error->code, *c.code);
        }
    }
}

TEST(SisErrorText, TwoDigitsThenTheMessage) {
    struct Case {
        std::uint8_t code;
        std::string_view text;
    };
    const Case cases[] = {
        {10, "E10: unrecognized command"},
        {12, "E12: invalid port number"},
        {13, "E13: invalid parameter (number is out of range)"},
        {14, "E14: not valid for this configuration"},
        {17, "E17: invalid command for signal type"},
        {18, "E18: system timed out"},
        {22, "E22: busy"},
        {24, "E24: privilege violation"},
        {26, "E26: maximum connections exceeded"},
        {28, "E28: bad file name or file not found"},
        {0, "E00: undocumented error code"},
        {5, "E05: undocumented error code"},
        {11, "E11: undocumented error code"},
        {27, "E27: undocumented error code"},
        {99, "E99: undocumented error code"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const SisError error{c.code};
        EXPECT_EQ(error.text(), c.text);
        // `message` is `text` without its first five characters, so "E10: unrecognized command"
        // gives "unrecognized command".
        EXPECT_EQ(error.message(), c.text.substr(5));
    }
}

}  // namespace
}  // namespace kestravo_core::protocol
