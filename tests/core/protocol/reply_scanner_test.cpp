/*
 * Tests the incremental `ReplyScanner`, which stays `Pending` until a value or an SIS error line
 * decides the outcome, and then keeps that outcome. A table checks the outcome after each read. A
 * randomised test builds replies from fragments likely to trigger the grammars' decisions, cuts
 * them into random reads, and after every read compares the scanner with `rescan` over all bytes
 * fed so far. The randomised test also counts values, errors and pending results, so weak inputs
 * fail it.
 */
#include "protocol/reply_scanner.hpp"

#include "protocol/reply_kinds.hpp"
#include "protocol/reply_printing.hpp"
#include "protocol/scanner_reference.hpp"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>
#include <vector>

namespace kestravo_core::protocol {
namespace {

using Tag = ReplyKind::Tag;
using kestravo_test::rescan;

// One read's bytes and the outcome expected right after feeding them.
struct Step {
    std::string bytes;
    ScanOutcome outcome;
};

struct Case {
    std::string_view label;
    const ReplyKind& kind;
    std::vector<Step> steps;
};

// Notes on the table: after an invalid UTF-8 byte, text stays `Pending` even through a later error
// line. An error line in the same read as a value wins, but a value decided in an earlier read
// stays. An overflowed port finds no later value, yet still reports a later error line.
const Case outcome_cases[] = {
    {"character split between reads",
     reply_kinds::text,
     {{"H\xC3", Pending{}}, {"\xB6rsaal\r", Pending{}}, {"\n", Text{"H\xC3\xB6rsaal"}}}},
    {"CR LF split between reads", reply_kinds::text, {{"1.12\r", Pending{}}, {"\n", Text{"1.12"}}}},
    {"empty read", reply_kinds::text, {{"", Pending{}}, {"\r\n", Text{""}}}},
    {"invalid byte ends the text for good",
     reply_kinds::text,
     {{"1.1\xFF", Pending{}}, {"2\r\n", Pending{}}, {"E10\r\n", Pending{}}}},
    {"unfinished character followed by ASCII",
     reply_kinds::text,
     {{"a\xE2\x82", Pending{}}, {"\r\n", Pending{}}}},
    {"value before an invalid byte", reply_kinds::text, {{"1.12\r\n\xFF", Text{"1.12"}}}},
    {"error line in the same read wins", reply_kinds::text, {{"1.12\r\nE10\r\n", SisError{10}}}},
    {"value in an earlier read wins",
     reply_kinds::text,
     {{"1.12\r\n", Text{"1.12"}}, {"E10\r\n", Text{"1.12"}}}},
    {"error line split between reads",
     reply_kinds::text,
     {{"E1", Pending{}}, {"3\r", Pending{}}, {"\n", SisError{13}}}},
    {"error outcome is final",
     reply_kinds::text,
     {{"E22\r\n", SisError{22}}, {"x\r\n", SisError{22}}}},
    {"overflowed port still sees a later error",
     reply_kinds::port,
     {{"70000\r\n", Pending{}}, {"80\r\n", Pending{}}, {"E13\r\n", SisError{13}}}},
    {"port digit run across reads",
     reply_kinds::port,
     {{"x2", Pending{}}, {"2\r", Pending{}}, {"\n", Port{22}}}},
    {"port run broken by lone CR", reply_kinds::port, {{"22\r", Pending{}}, {"x23\r\n", Port{23}}}},
    {"echoed text across reads",
     reply_kinds::echoed,
     {{"RcdrM1", Pending{}}, {"3*Lec", Pending{}}, {"ture\r\n", Text{"Lecture"}}}},
    {"echoed text prefix straddling reads after a miss",
     reply_kinds::echoed,
     {{"RcdrM12*x\r\nRcd", Pending{}}, {"rM13*y\r\n", Text{"y"}}}},
    {"echo across reads",
     reply_kinds::echo,
     {{"Rcdr", Pending{}}, {"Y1\r", Pending{}}, {"\n", Acknowledged{"RcdrY1"}}}},
    {"alarms decided by the first CR LF",
     reply_kinds::alarms,
     {{"<name:a,level:x", Pending{}}, {"\r\n>\r\n", Alarms{{{"a", "x\r\n"}}}}}},
    {"alarms first CR LF read alone",
     reply_kinds::alarms,
     {{"<name:a,level:x\r\n", Alarms{}}, {">\r\n", Alarms{}}}},
    {"mac address across reads",
     reply_kinds::mac,
     {{"00-05-A6-", Pending{}}, {"0B-12-FF\r\n", MacAddress{{0, 5, 0xA6, 0x0B, 0x12, 0xFF}}}}},
};

// All steps go to one scanner, so each expectation covers the state left by the earlier reads.
TEST(ReplyScanner, OutcomeAfterEachRead) {
    for (const Case& c : outcome_cases) {
        SCOPED_TRACE(c.label);
        ReplyScanner scanner(c.kind);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            EXPECT_EQ(scanner.feed(c.steps[i].bytes), c.steps[i].outcome) << "read " << i;
        }
    }
}

// Pieces that make the grammars' decisions likely: line ends, digits, alarm syntax, echoes,
// error lines, multi-byte characters and bytes that break UTF-8.
const std::array<std::string_view, 43> fragments = {
    "\r\n",
    "\r",
    "\n",
    "\r\n",
    "0",
    "1",
    "2",
    "7",
    "9",
    "65535",
    "70000",
    "4294967296",
    "*",
    "<name:",
    ",level:",
    ">",
    "<name:a,level:b>",
    "*<name:,level:>",
    "<name:b,level:\r\n>*",
    "<name:a,level:b>*<name:c,level:d>",
    ",",
    "E",
    "E1",
    "E10\r\n",
    "e",
    "a",
    "F",
    "0B",
    "-",
    "00-05-A6-0B-12-FF",
    "RcdrY1",
    "Rcdr",
    "Y1",
    "RcdrM13*",
    "M13*",
    "é",
    "€",
    "😀",
    "\xC3",
    "\xFF",
    "\x80",
    "\xED\xA0\x80",
    " ",
};

// Joins 0 to 40 random fragments. Each invalid-byte fragment is kept with probability 15/100,
// otherwise replaced by CR LF.
std::string random_reply(std::mt19937& random) {
    std::uniform_int_distribution<std::size_t> count(0, 40);
    std::uniform_int_distribution<std::size_t> pick(0, fragments.size() - 1);
    std::uniform_int_distribution<int> percent(0, 99);
    std::string reply;
    const std::size_t pieces = count(random);
    for (std::size_t i = 0; i < pieces; ++i) {
        // Invalid bytes end the examined text for good, so keep them rare.
        std::string_view piece = fragments[pick(random)];
        if ((piece == "\xFF" || piece == "\x80" || piece == "\xED\xA0\x80") &&
            percent(random) < 85) {
            piece = "\r\n";
        }
        reply += piece;
    }
    return reply;
}

TEST(ReplyScanner, AgreesWithARescanAfterEveryRead) {
    // Besides the shared grammars, these include an empty echo prefix, a one-character "*" prefix,
    // and a prefix that contains CR LF.
    const ReplyKind kinds[] = {
        {Tag::Text, ""},
        {Tag::Port, ""},
        {Tag::Integer, ""},
        {Tag::Flag, ""},
        {Tag::MacAddress, ""},
        {Tag::RecordingState, ""},
        {Tag::Alarms, ""},
        {Tag::Echo, "RcdrY1"},
        {Tag::Echo, ""},
        {Tag::EchoedText, "RcdrM13*"},
        {Tag::EchoedText, "*"},
        {Tag::EchoedText, "a\r\n"},  // a prefix with CR takes the rescanning path
    };
    // A fixed seed makes every failing reply reproducible. The failure message prints the reply
    // and the byte count.
    std::mt19937 random(20240611);
    // Read sizes include 0, so empty feeds are exercised. `std::min` clamps each read to the bytes
    // left.
    std::uniform_int_distribution<std::size_t> read_size(0, 24);
    for (const ReplyKind& kind : kinds) {
        SCOPED_TRACE(static_cast<int>(kind.tag));
        SCOPED_TRACE(kind.parameter);
        std::size_t values = 0;
        std::size_t errors = 0;
        std::size_t pending = 0;
        for (int round = 0; round < 4000; ++round) {
            const std::string reply = random_reply(random);
            ReplyScanner scanner(kind);
            std::size_t fed = 0;
            ScanOutcome outcome = Pending{};
            while (fed < reply.size() && std::holds_alternative<Pending>(outcome)) {
                const std::size_t size = std::min(read_size(random), reply.size() - fed);
                outcome = scanner.feed(std::string_view(reply).substr(fed, size));
                fed += size;
                // The reference scans the whole fed prefix from the start, so any state lost
                // between reads shows as a mismatch.
                const ScanOutcome expected = rescan(kind, std::string_view(reply).substr(0, fed));
                ASSERT_EQ(outcome, expected)
                    << "reply " << ::testing::PrintToString(reply) << " after " << fed << " bytes";
            }
            if (!std::holds_alternative<Pending>(outcome)) {
                // Final: more bytes change nothing.
                ASSERT_EQ(scanner.feed("E11\r\n1\r\n"), outcome);
            }
            // Each `holds_alternative` adds 0 or 1, counting how often each outcome ended a round
            // for this kind.
            values += std::holds_alternative<ReplyValue>(outcome);
            errors += std::holds_alternative<SisError>(outcome);
            pending += std::holds_alternative<Pending>(outcome);
        }
        // The inputs must exercise every outcome, or the comparison above proves little.
        EXPECT_GT(values, 40u);
        EXPECT_GT(errors, 100u);
        EXPECT_GT(pending, 30u);
    }
}

}  // namespace
}  // namespace kestravo_core::protocol
