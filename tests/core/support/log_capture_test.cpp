// The shared capture that the logging tests rely on: what it takes, and that one test's
// records never reach another's scope.

#include "support/log_capture.hpp"

#include "tracing/record.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace tracing = kestravo_core::tracing;
using kestravo_test::LogCapture;
using tracing::Level;

constexpr std::string_view k_mine = "test::mine";
constexpr std::string_view k_other = "test::other";

TEST(LogCapture, TakesOnlyItsTargetUpToItsLevel) {
    LogCapture::Scope capture(k_mine, Level::Info);
    EXPECT_FALSE(tracing::enabled(Level::Error, k_other));
    EXPECT_FALSE(tracing::enabled(Level::Debug, k_mine));
    KESTRAVO_EVENT(Level::Warn, k_mine, "kept");
    KESTRAVO_EVENT(Level::Error, k_other, "other target");
    KESTRAVO_EVENT(Level::Debug, k_mine, "too verbose");
    // A record that was wanted just before the scope changed still arrives through `deliver`.
    LogCapture::instance().deliver({Level::Error, k_other, __FILE__, __LINE__}, "late");

    auto records = capture.records();
    ASSERT_EQ(records.size(), 1u) << ::testing::PrintToString(records);
    EXPECT_EQ(records[0].text, "kept");
    EXPECT_EQ(records[0].level, Level::Warn);
    EXPECT_EQ(records[0].target, k_mine);
    EXPECT_EQ(capture.take().size(), 1u) << "records() must keep what it returns";
    EXPECT_TRUE(capture.take().empty()) << "take() must clear";
}

TEST(LogCapture, EachScopeStartsEmptyAndTakesNothingOnceEnded) {
    {
        LogCapture::Scope earlier;
        KESTRAVO_EVENT(Level::Error, k_other, "left behind by an earlier test");
    }
    LogCapture::instance().deliver({Level::Error, k_mine, __FILE__, __LINE__}, "after the end");
    LogCapture::Scope capture(k_mine);
    EXPECT_TRUE(capture.records().empty()) << ::testing::PrintToString(capture.records());
}

}  // namespace
