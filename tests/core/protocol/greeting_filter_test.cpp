#include "protocol/greeting_filter.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace kestravo_core::protocol {
namespace {

const std::string copyright =
    "(c) Copyright 2024, Extron Electronics, SMP 351, V1.12, 60-1324-01\r\n";
const std::string clock = "Mon, 02 Sep 2024 09:00:00\r\n";

// One scenario: the whole input, the concatenation of everything the filter should pass, and
// whether it should have stopped looking by the end.
struct Case {
    std::string_view label;
    std::string stream;
    /// What passes of the whole stream.
    std::string passed;
    /// Whether the filter has stopped looking at the end of the stream.
    bool decided = true;
};

std::vector<Case> cases() {
    // The 600 filler bytes make this line longer than `k_max_copyright_line`. The filter removes
    // only that many bytes and then passes the rest unchanged, which is why the expected output is
    // `substr(k_max_copyright_line)`.
    const std::string long_line = "(c) Copyright" + std::string(600, 'x') + "\r\n1.12\r\n";
    return {
        {"greeting with clock line, then a reply", copyright + clock + "1.12\r\n", "1.12\r\n"},
        {"copyright line alone, then a reply", copyright + "1.12\r\n", "1.12\r\n"},
        {"greeting alone", copyright + clock, ""},
        {"no greeting", "1.12\r\nE10\r\n", "1.12\r\nE10\r\n"},
        {"error line first", "E10\r\n", "E10\r\n"},
        {"copyright line after a reply passes", "1.12\r\n" + copyright, "1.12\r\n" + copyright},
        {"only the first greeting is one", copyright + clock + copyright, copyright},
        {"clock line without copyright line passes", clock + "1.12\r\n", clock + "1.12\r\n"},
        {"a date register after the copyright line passes", copyright + "2024-09-02\r\n",
         "2024-09-02\r\n"},
        {"text with a dash after the weekday passes", copyright + "Mon, lecture - intro\r\n",
         "Mon, lecture - intro\r\n"},
        {"lower-case weekday passes", copyright + "mon, 02 Sep 2024 09:00:00\r\n",
         "mon, 02 Sep 2024 09:00:00\r\n"},
        {"no weekday passes", copyright + "Mox, 02 Sep\r\n", "Mox, 02 Sep\r\n"},
        {"weekday prefix with nothing after it passes", copyright + "Mon, \r\n1\r\n",
         "Mon, \r\n1\r\n"},
        {"lone CR in the clock line passes", copyright + "Mon, 02\rx\r\n", "Mon, 02\rx\r\n"},
        {"clock line longer than held bytes passes",
         copyright + "Mon, " + std::string(40, '1') + "\r\n",
         "Mon, " + std::string(40, '1') + "\r\n"},
        {"clock line of the longest held length",
         copyright + "Mon, " + std::string(34, '1') + "\r\n5\r\n", "5\r\n"},
        {"copyright prefix broken off", "(c) Copy cat\r\n", "(c) Copy cat\r\n"},
        {"endless copyright line: what follows its first bytes passes", long_line,
         long_line.substr(GreetingFilter::k_max_copyright_line)},
        {"copyright prefix not yet decided", "(c) Copy", "", false},
        {"clock line not yet decided", copyright + "Tue, 03 Se", "", false},
        {"clock line up to its CR not yet decided", copyright + "Tue, 03 Sep\r", "", false},
        {"copyright line not yet ended", copyright.substr(0, 30), "", false},
    };
}

// Rebuilds the passed stream by appending `held` then `rest` after every feed. This order matters
// because released bytes precede the current piece in the stream.
std::string feed_all(GreetingFilter& filter, const std::vector<std::string_view>& pieces) {
    std::string passed;
    for (std::string_view piece : pieces) {
        const GreetingFilter::Passed out = filter.feed(piece);
        passed.append(out.held);
        passed.append(out.rest);
    }
    return passed;
}

// The stream in one piece, at every single split point and in random pieces down to single
// bytes: the same bytes pass, however the reads cut it.
TEST(GreetingFilter, RemovesTheGreetingWhereverTheStreamIsSplit) {
    // A fixed seed, so a failing random split shows up again on every run.
    std::mt19937 random(21);
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.label);
        const std::string_view stream = c.stream;
        {
            GreetingFilter filter;
            EXPECT_EQ(feed_all(filter, {stream}), c.passed);
            EXPECT_EQ(filter.decided(), c.decided);
            EXPECT_LE(filter.held(), GreetingFilter::k_max_held);
        }
        // The bounds include `at == 0` and `at == size`, so each case also feeds one empty piece
        // first or last.
        for (std::size_t at = 0; at <= stream.size(); ++at) {
            GreetingFilter filter;
            ASSERT_EQ(feed_all(filter, {stream.substr(0, at), stream.substr(at)}), c.passed)
                << "split at " << at;
        }
        for (int round = 0; round < 200; ++round) {
            std::vector<std::string_view> pieces;
            for (std::size_t at = 0; at < stream.size();) {
                // Pieces are 1 to 9 bytes long. The last piece may be shorter because `substr`
                // clamps at the end of the stream.
                const std::size_t n = std::uniform_int_distribution<std::size_t>(1, 9)(random);
                pieces.push_back(stream.substr(at, n));
                at += n;
            }
            GreetingFilter filter;
            ASSERT_EQ(feed_all(filter, pieces), c.passed) << "round " << round;
            EXPECT_EQ(filter.decided(), c.decided);
        }
    }
}

TEST(GreetingFilter, CountsWhatItRemovedAndPassesEverythingOnceDecided) {
    GreetingFilter filter;
    EXPECT_FALSE(filter.decided());
    feed_all(filter, {copyright.substr(0, 5), copyright.substr(5)});
    EXPECT_EQ(filter.removed(), copyright.size());
    EXPECT_FALSE(filter.decided()) << "the clock line may still come";
    const std::string rest = clock + "(c) Copyright\r\n";
    const GreetingFilter::Passed out = filter.feed(rest);
    EXPECT_TRUE(filter.decided());
    EXPECT_EQ(filter.removed(), copyright.size() + clock.size());
    EXPECT_EQ(out.held, "");
    EXPECT_EQ(out.rest, "(c) Copyright\r\n");
}

// Bytes held back across feeds come back first, once their line turns out to be no greeting.
TEST(GreetingFilter, HeldBytesPassBeforeTheRestOnceTheirLineDecides) {
    GreetingFilter filter;
    EXPECT_EQ(filter.feed(copyright + "Wed, 1").size(), 0U);
    EXPECT_EQ(filter.held(), 6U);
    // The dash breaks the clock-line shape. The held bytes come back in `held` and this feed's
    // bytes come back in `rest`.
    const GreetingFilter::Passed out = filter.feed("2-x\r\n");
    EXPECT_EQ(out.held, "Wed, 1");
    EXPECT_EQ(out.rest, "2-x\r\n");
    EXPECT_TRUE(filter.decided());
}

}  // namespace
}  // namespace kestravo_core::protocol
