#include "tracing/sink.hpp"

#include "tracing/capture_sink.hpp"
#include "tracing/record.hpp"

#include <gtest/gtest.h>

namespace {

namespace tracing = kestravo_core::tracing;
using kestravo_test::Capture;
using kestravo_test::CaptureSink;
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
    CaptureSink::instance();  // makes sure some sink owns the process
    static CountingSink other;
    EXPECT_FALSE(tracing::install_sink(other, Level::Trace));
    EXPECT_FALSE(tracing::install_sink(other, Level::Trace));

    KESTRAVO_EVENT(Level::Error, "test::install", "not for the second sink");
    // When the capture sink owns the process, its DEBUG ceiling survives the failed install
    // that asked for TRACE.
    if (CaptureSink::instance() != nullptr) {
        EXPECT_FALSE(tracing::enabled(Level::Trace, "test::install"));
    }
    EXPECT_EQ(other.asked, 0);
    EXPECT_EQ(other.delivered, 0);
}

using Enabled = kestravo_test::CapturingTest;

TEST_F(Enabled, CeilingIsCheckedBeforeTheSinkIsAsked) {
    Capture capture(Level::Debug);
    int asked_before = CaptureSink::instance()->asked_above_ceiling();
    struct Case {
        Level level;
        bool enabled;
    } const cases[] = {
        {Level::Error, true},
        {Level::Warn, true},
        {Level::Info, true},
        {Level::Debug, true},
        {Level::Trace, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.level));
        EXPECT_EQ(tracing::enabled(c.level, "test::enabled"), c.enabled);
    }
    EXPECT_EQ(CaptureSink::instance()->asked_above_ceiling(), asked_before);
}

}  // namespace
