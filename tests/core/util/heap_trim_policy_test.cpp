/*
 * Drives HeapTrimPolicy through scripted call sequences at chosen offsets from one start time and
 * checks every answer. begin and end count the work in flight. When an end brings that count to
 * zero it trims, unless the last trim was less than a second earlier; in that case a trim is owed
 * instead. claim_owed hands the owed trim to one claimer together with its due time. claimed_due
 * says whether that claimed trim should run at a given moment, and unclaim gives it back for the
 * next claimer.
 */
#include "util/heap_trim_policy.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

namespace kestravo_core::util {
namespace {

using namespace std::chrono_literals;
using Clock = HeapTrimPolicy::Clock;

/// One call on the policy, at `at` after the start, and what it must answer: for `End` and
/// `Due`, whether to trim now; for `Claim`, when the claimed trim is due (none: nothing to
/// claim).
struct Step {
    enum Op { Begin, End, Claim, Due, Unclaim } op;
    std::chrono::milliseconds at{0};
    bool trim = false;
    std::optional<std::chrono::milliseconds> due{};
};

// begin, claim and unclaim carry no time, because the policy calls they stand for take none. Only
// end and claimed_due are given a time.
Step begin() { return {Step::Begin}; }
Step end(std::chrono::milliseconds at, bool trim) { return {Step::End, at, trim}; }
Step claim(std::optional<std::chrono::milliseconds> due) { return {Step::Claim, 0ms, false, due}; }
Step due(std::chrono::milliseconds at, bool trim) { return {Step::Due, at, trim}; }
Step unclaim() { return {Step::Unclaim}; }

// Worked example, the third case. The end at 0ms trims. The end at 300ms comes within that second,
// so it returns false and owes a trim. claim_owed reports it due at 1000ms, one second after the
// last trim. A second claim gets nothing, and claimed_due at 1000ms says to trim.
TEST(HeapTrimPolicy, TrimsAtTheEndOfABurstAndPostponesATrimThatComesTooSoon) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"only the last end of overlapping work trims",
         {begin(), begin(), end(0ms, false), end(10ms, true), claim(std::nullopt)}},
        {"ends a second apart both trim at once",
         {begin(), end(0ms, true), begin(), end(1000ms, true), claim(std::nullopt)}},
        {"an end within the second owes a trim, due a second after the last, claimed once",
         {begin(), end(0ms, true), begin(), end(300ms, false), claim(1000ms), claim(std::nullopt),
          due(1000ms, true), claim(std::nullopt)}},
        {"after a postponed trim, the next early end counts from it",
         {begin(), end(0ms, true), begin(), end(300ms, false), claim(1000ms), due(1000ms, true),
          begin(), end(1500ms, false), claim(2000ms)}},
        {"a claim given up unrun is owed to the next claimer",
         {begin(), end(0ms, true), begin(), end(300ms, false), claim(1000ms), unclaim(),
          claim(1000ms)}},
        {"work in flight when the claim comes due trims at its own end",
         {begin(), end(0ms, true), begin(), end(300ms, false), claim(1000ms), begin(),
          due(1000ms, false), end(1200ms, true), claim(std::nullopt)}},
        {"a trim in the meantime pays what was owed",
         {begin(), end(0ms, true), begin(), end(300ms, false), claim(1000ms), begin(),
          end(1100ms, true), due(1150ms, false), claim(std::nullopt)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh policy for each case, so no earlier trim time carries over; this is why each
        // case's first end at 0ms trims.
        HeapTrimPolicy policy;
        // Every step's time is an offset from this single reading, so the policy sees exact gaps
        // however long the test itself runs.
        const Clock::time_point start = Clock::now();
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            const Step& step = c.steps[i];
            switch (step.op) {
                case Step::Begin: policy.begin(); break;
                case Step::End: EXPECT_EQ(policy.end(start + step.at), step.trim); break;
                case Step::Due: EXPECT_EQ(policy.claimed_due(start + step.at), step.trim); break;
                case Step::Unclaim: policy.unclaim(); break;
                case Step::Claim: {
                    const std::optional<Clock::time_point> claimed = policy.claim_owed();
                    // ASSERT rather than EXPECT: on a mismatch the test stops before *claimed or
                    // *step.due could be read while empty.
                    ASSERT_EQ(claimed.has_value(), step.due.has_value());
                    if (claimed) {
                        EXPECT_EQ(*claimed - start, *step.due);
                    }
                    break;
                }
            }
        }
    }
}

}  // namespace
}  // namespace kestravo_core::util
