/*
 * Checks that duration_notation writes a nanosecond count in the largest unit that has a whole
 * part, keeping the exact fraction with trailing zeros dropped.
 */
#include "util/duration_notation.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using kestravo_core::util::duration_notation;

// Seconds is the largest unit, so 120s stays 120s; 30s - 1200us is 29998800us, written 29.9988s,
// while 1s + 1ns keeps all nine fraction digits.
TEST(DurationNotation, LargestWholeUnitWithSignificantFraction) {
    struct Case {
        std::chrono::nanoseconds duration;
        const char* shown;
    } const cases[] = {
        {3s, "3s"},
        {1500ms, "1.5s"},
        {30s - 1200us, "29.9988s"},
        {250ms, "250ms"},
        {12us, "12\xC2\xB5s"},
        {0ns, "0ns"},
        {1ns, "1ns"},
        {999ns, "999ns"},
        {1001ns, "1.001\xC2\xB5s"},
        {1s + 1ns, "1.000000001s"},
        {120s, "120s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(duration_notation(c.duration), c.shown);
    }
}

}  // namespace
