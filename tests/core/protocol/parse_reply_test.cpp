/*
 * Checks `parse_reply` on a table of grammar edge cases, each pairing a reply kind with received
 * bytes and the value found or no match. The same table checks `ReplyScanner`: fed in one piece it
 * must give the same answer. Fed byte by byte, after each byte it must agree with `parse_reply` on
 * the prefix seen so far, up to the first decision.
 */
#include "protocol/reply_kinds.hpp"
#include "protocol/reply_printing.hpp"
#include "protocol/reply_scanner.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kestravo_core::protocol {
namespace {

using namespace reply_kinds;

// `kind` refers to one of the shared grammars in `reply_kinds`. `value` is `std::nullopt` when
// nothing should be found yet.
struct Case {
    std::string_view label;
    const ReplyKind& kind;
    std::string received;
    std::optional<ReplyValue> value;
};

const std::optional<ReplyValue> no_match;

// Worked examples: "80a\r\n443\r\n" gives 443 because "a" separates 80 from the CR LF. "8 0" gives
// 0, the run directly before CR LF. Ports stop at 65535 and integers at 4294967295, and a run
// above the range ends the scan. For MAC, the six groups ending at CR LF count, so a seventh group
// drops the first. A malformed or star-ended alarm list yields an empty list, not a miss.
const Case cases[] = {
    // Text: the value after the last lone CR of the first complete line.
    {"text empty line", text, "\r\n", Text{""}},
    {"text firmware", text, "1.12\r\n", Text{"1.12"}},
    {"text without CR LF", text, "1.12", no_match},
    {"text empty input", text, "", no_match},
    {"text lone CR", text, "abc\rdef\r\n", Text{"def"}},
    {"text two lone CRs", text, "a\rb\rc\r\n", Text{"c"}},
    {"text lone CR last", text, "abc\r\r\n", Text{""}},
    {"text lone LF is ordinary", text, "ab\ncd\r\n", Text{"ab\ncd"}},
    {"text first line wins", text, "one\r\ntwo\r\n", Text{"one"}},
    {"text trailing CR pending", text, "abc\r", no_match},
    {"text non-ASCII", text, "Hörsaal 1 – Süd\r\n", Text{"Hörsaal 1 – Süd"}},
    // Port and Integer: first digit run before CR LF decides.
    {"port leading zeros", port, "00080\r\n", Port{80}},
    {"port after letters", port, "Port443\r\n", Port{443}},
    {"port above range", port, "70000\r\n", no_match},
    {"port overflow stops the scan", port, "70000\r\n80\r\n", no_match},
    {"port lone LF", port, "80\n", no_match},
    {"port max", port, "65535\r\n", Port{65535}},
    {"port digits then letters", port, "80a\r\n443\r\n", Port{443}},
    {"port digits split by space", port, "8 0\r\n", Port{0}},
    {"port no digits", port, "\r\n", no_match},
    {"port lone CR before run", port, "12\r34\r\n", Port{34}},
    {"port long zero run", port, std::string(50, '0') + "7\r\n", Port{7}},
    {"integer max", integer, "4294967295\r\n", Integer{4294967295u}},
    {"integer above range", integer, "4294967296\r\n", no_match},
    {"integer huge run", integer, std::string(40, '9') + "\r\n", no_match},
    {"integer later line", integer, "Tmo\r\n300\r\n", Integer{300}},
    // Flag and RecordingState: the digit alone before CR LF.
    {"flag true", flag, "1\r\n", Flag{true}},
    {"flag false", flag, "0\r\n", Flag{false}},
    {"flag two", flag, "2\r\n", no_match},
    {"flag 10 reads from its second digit", flag, "10\r\n", Flag{false}},
    {"flag after echo line", flag, "Strc1*\r\n1\r\n", Flag{true}},
    {"flag lone LF", flag, "1\n", no_match},
    {"flag without CR LF", flag, "1", no_match},
    {"state paused", state, "2\r\n", RecordingState::Paused},
    {"state stopped", state, "0\r\n", RecordingState::Stopped},
    {"state started", state, "RcdrY1\r\n", RecordingState::Started},
    {"state three", state, "3\r\n", no_match},
    // MacAddress.
    {"mac mixed case", mac, "00-05-a6-0B-12-FF\r\n",
     MacAddress{{0x00, 0x05, 0xA6, 0x0B, 0x12, 0xFF}}},
    {"mac five groups", mac, "00-05-A6-0B-12\r\n", no_match},
    {"mac colons", mac, "00:05:A6:0B:12:FF\r\n", no_match},
    {"mac three-digit first group", mac, "100-05-A6-0B-12-FF\r\n",
     MacAddress{{0x00, 0x05, 0xA6, 0x0B, 0x12, 0xFF}}},
    {"mac non-hex", mac, "00-05-A6-0B-12-FG\r\n", no_match},
    {"mac seven groups", mac, "00-05-A6-0B-12-FF-01\r\n",
     MacAddress{{0x05, 0xA6, 0x0B, 0x12, 0xFF, 0x01}}},
    // Alarms.
    {"alarms empty", alarms, "\r\n", Alarms{}},
    {"alarms two", alarms, "<name:fan,level:warning>*<name:disk,level:critical>\r\n",
     Alarms{{{"fan", "warning"}, {"disk", "critical"}}}},
    {"alarms empty name", alarms, "<name:,level:minor>\r\n", Alarms{{{"", "minor"}}}},
    {"alarms trailing star", alarms, "<name:fan,level:warning>*\r\n", Alarms{}},
    {"alarms unrelated line", alarms, "no alarms here\r\n", Alarms{}},
    {"alarms without CR LF", alarms, "<name:fan,level:warning>", no_match},
    {"alarms star then junk", alarms, "<name:a,level:1>*<name:b>\r\n", Alarms{}},
    {"alarms level keeps spaces and case", alarms, "<name: Fan ,level: HIGH >\r\n",
     Alarms{{{" Fan ", " HIGH "}}}},
    {"alarms level may hold CR LF", alarms, "<name:a,level:x\r\ny>\r\n", Alarms{{{"a", "x\r\ny"}}}},
    {"alarms level spanning ends before CR LF", alarms, "<name:a,level:x\r\ny>z\r\n", Alarms{}},
    {"alarms name stops at >", alarms, "<name:a>,level:b>\r\n", Alarms{}},
    {"alarms name stops at first comma", alarms, "<name:a,b,level:c>\r\n", Alarms{}},
    {"alarms after a label", alarms, "39I<name:a,level:b>\r\n", Alarms{{{"a", "b"}}}},
    {"alarms nested start", alarms, "<name:<name:a,level:b>\r\n", Alarms{{{"<name:a", "b"}}}},
    {"alarms lone LF", alarms, "<name:a,level:b>\n", no_match},
    // Echo and EchoedText.
    {"echo exact", echo, "RcdrY1\r\n", Acknowledged{"RcdrY1"}},
    {"echo only code", echo, "Y1\r\n", no_match},
    {"echo after other line", echo, "hello\r\nRcdrY1\r\n", Acknowledged{"RcdrY1"}},
    {"echo with trailing text", echo, "RcdrY1 \r\n", no_match},
    {"echo preceded on its line", echo, "xRcdrY1\r\n", Acknowledged{"RcdrY1"}},
    {"echoed text", echoed, "RcdrM13*Lecture\r\n", Text{"Lecture"}},
    {"echoed text empty", echoed, "RcdrM13*\r\n", Text{""}},
    {"echoed text wrong register", echoed, "RcdrM12*Lecture\r\n", no_match},
    {"echoed text later line", echoed, "x\r\nRcdrM13*a\rb\r\n", no_match},
    {"echoed text lone CR then echo", echoed, "a\rRcdrM13*b\r\n", Text{"b"}},
    {"echoed text keeps stars", echoed, "RcdrM13*a*b RCDR\r\n", Text{"a*b RCDR"}},
    {"echoed text two echoes on one line", echoed, "RcdrM13*RcdrM13*x\r\n", Text{"RcdrM13*x"}},
    {"echoed text lone LF ordinary", echoed, "RcdrM13*a\nb\r\n", Text{"a\nb"}},
};

TEST(ParseReply, GrammarEdgeCases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // `parse_reply` returns an optional value, which is compared directly with the
        // expectation.
        EXPECT_EQ(parse_reply(c.kind, c.received), c.value);
    }
}

// Maps a one-shot parse onto the scanner's outcome type: a found value becomes that value, and no
// match becomes `Pending`.
ScanOutcome as_outcome(std::optional<ReplyValue> value) {
    return value ? ScanOutcome(std::move(*value)) : ScanOutcome(Pending{});
}

// The scanner agrees with a scan from the start whether the reply comes in one read or one
// byte at a time. Byte by byte, it decides at the first prefix that holds a reply, which for
// Alarms may be shorter than the whole input.
TEST(ReplyScanner, AgreesWithParseReplyOnGrammarEdgeCases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ReplyScanner whole(c.kind);
        EXPECT_EQ(whole.feed(c.received), as_outcome(c.value));

        ReplyScanner bytewise(c.kind);
        for (std::size_t i = 0; i < c.received.size(); ++i) {
            // One byte per feed, so every possible cut between reads is crossed.
            const ScanOutcome outcome = bytewise.feed(c.received.substr(i, 1));
            ASSERT_EQ(outcome, as_outcome(parse_reply(c.kind, c.received.substr(0, i + 1))))
                << "after byte " << i;
            // Once decided, later bytes must not change the outcome. Comparing further prefixes
            // could then differ: for Alarms, the first CR LF already decides, even when
            // `parse_reply` on the full input reads a level spanning that CR LF.
            if (!std::holds_alternative<Pending>(outcome)) {
                break;
            }
        }
    }
}

}  // namespace
}  // namespace kestravo_core::protocol
