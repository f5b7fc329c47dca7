#include "tracing/sink.hpp"

#include "support/log_capture.hpp"
#include "tracing/record.hpp"

#include <gtest/gtest.h>

namespace {

namespace tracing = kestravo_core::tracing;
using kestravo_test::LogCapture;
using Capture = kestravo_test::LogCapture::Scope;
using tracing::Level;

class CountingSink final : public tracing::Sink {
public:
    bool wants(Level, std::string_view) noexcept override {
        ++asked;
        return true;
    }
    void deliver(const tracing::Callsite&, std::string_view) noexcept override { ++delivered; }
    int asked = 0;
    int delivered = 0;
};

TEST(InstallSink, ASecondInstallFailsAndChangesNothing) {
    LogCapture& owner = LogCapture::instance();  // the test binary's sink owns the process
    ASSERT_TRUE(owner.installed());
    static CountingSink other;
    EXPECT_FALSE(tracing::install_sink(other, Level::Trace));
    EXPECT_FALSE(tracing::install_sink(other, Level::Trace));

    Capture capture(Level::Debug);
    KESTRAVO_EVENT(Level::Error, "test::install", "not for the second sink");
    // The owner keeps receiving, and its DEBUG ceiling survives the failed install that asked
    // for TRACE.
    EXPECT_EQ(capture.take().size(), 1u);
    EXPECT_FALSE(tracing::enabled(Level::Trace, "test::install"));
    EXPECT_EQ(other.asked, 0);
    EXPECT_EQ(other.delivered, 0);
}

TEST(Enabled, CeilingIsCheckedBeforeTheSinkIsAsked) {
    // The capture itself would take TRACE records: only the installed ceiling refuses them.
    Capture capture(Level::Trace);
    int asked_before = LogCapture::instance().asked_above_ceiling();
    struct Case {
        Level level;
        bool enabled;
    } const cases[] = {
        {Level::Error, true}, {Level::Warn, true},   {Level::Info, true},
        {Level::Debug, true}, {Level::Trace, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.level));
        EXPECT_EQ(tracing::enabled(c.level, "test::enabled"), c.enabled);
    }
    EXPECT_EQ(LogCapture::instance().asked_above_ceiling(), asked_before);
}

}  // namespace
