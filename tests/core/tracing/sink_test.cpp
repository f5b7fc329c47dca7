#include "tracing/sink.hpp"

#include "tracing/capture_sink.hpp"
#include "tracing/record.hpp"

#include <gtest/gtest.h>

namespace {

namespace tracing = kestravo_core::tracing;
using kestravo_test::Capture;
using kestravo_test::CaptureSink;
using tracing::Level;

class OtherSink final : public tracing::Sink {
public:
    bool wants(Level, std::string_view) noexcept override { return true; }
    void deliver(const tracing::Callsite&, std::string_view) noexcept override { ++delivered; }
    int delivered = 0;
};

TEST(InstallSink, OnlyTheFirstInstallTakesEffect) {
    CaptureSink::instance();
    static OtherSink other;
    EXPECT_FALSE(tracing::install_sink(other, Level::Trace));

    // The first sink and its ceiling stay in place.
    Capture capture(Level::Debug);
    int asked_before = CaptureSink::instance().asked_above_ceiling();
    KESTRAVO_EVENT(Level::Debug, "test::install", "still captured");
    KESTRAVO_EVENT(Level::Trace, "test::install", "above the ceiling");
    EXPECT_EQ(other.delivered, 0);
    auto records = capture.take();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text, "still captured");
    EXPECT_EQ(CaptureSink::instance().asked_above_ceiling(), asked_before);
}

TEST(Enabled, CeilingIsCheckedBeforeTheSinkIsAsked) {
    Capture capture(Level::Debug);
    int asked_before = CaptureSink::instance().asked_above_ceiling();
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
    EXPECT_EQ(CaptureSink::instance().asked_above_ceiling(), asked_before);
}

}  // namespace
