/*
 * Checks how the tracing macros format records. KESTRAVO_EVENT writes its message followed by each
 * field as name=value, separated by spaces. KESTRAVO_SPAN writes its name, a semicolon, then its
 * fields. Both record the file and line of the call. Each test opens a LogCapture scope, emits
 * records and takes them back. The Disabled tests show that an unwanted record never evaluates its
 * field arguments, and that enabled turns false once a scope ends.
 */
#include "tracing/record.hpp"

#include "support/log_capture.hpp"
#include "tracing/targets.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace tracing = kestravo_core::tracing;
namespace field = kestravo_core::tracing::field;
namespace targets = kestravo_core::tracing::targets;
using Capture = kestravo_test::LogCapture::Scope;
using tracing::Level;

TEST(Event, MessageThenEachFieldInOrder) {
    Capture capture(Level::Debug);
    // The six characters give len=6, and escaped renders the carriage return and line feed as the
    // two-character sequences \r and \n.
    std::string bytes = "1.02\r\n";
    KESTRAVO_EVENT(Level::Debug, targets::ssh, "RX", field::decimal("len", bytes.size()),
                   field::escaped("data", bytes));
    // Each field style appears once: boolean prints false, quoted adds double quotes, and plain
    // writes its value untouched, backticks and colons included.
    KESTRAVO_EVENT(Level::Warn, targets::sis_keepalive, "device cold",
                   field::boolean("warm", false), field::quoted("trigger", "periodic"),
                   field::plain("error", "device `a` unreachable: timed out"));
    KESTRAVO_EVENT(Level::Info, targets::ssh, "connection established");

    auto records = capture.take();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].text, R"(RX len=6 data=1.02\r\n)");
    EXPECT_EQ(records[0].level, Level::Debug);
    // Target constants resolve to fully qualified module paths, and these are the strings the
    // record carries.
    EXPECT_EQ(records[0].target, "kestravo_core::devices::transport::ssh");
    EXPECT_EQ(
        records[1].text,
        R"(device cold warm=false trigger="periodic" error=device `a` unreachable: timed out)");
    EXPECT_EQ(records[1].level, Level::Warn);
    EXPECT_EQ(records[1].target, "kestravo_core::devices::sis_keepalive");
    EXPECT_EQ(records[2].text, "connection established");
}

TEST(Event, CallsiteNamesTheEmittingSourceLine) {
    Capture capture(Level::Info);
    // __LINE__ + 1 is the line of the macro below, since the callsite records where the macro is
    // written.
    unsigned line = __LINE__ + 1;
    KESTRAVO_EVENT(Level::Info, targets::controller, "here");
    auto records = capture.take();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].file, __FILE__);
    EXPECT_EQ(records[0].line, line);
}

TEST(Event, QuotedFieldEscapesTheValue) {
    Capture capture(Level::Debug);
    KESTRAVO_EVENT(Level::Debug, targets::register_write, "value",
                   field::quoted("value", "say \"hi\"\tnow\\"));
    auto records = capture.take();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text, R"(value value="say \"hi\"\tnow\\")");
}

TEST(Span, NameSemicolonThenFields) {
    Capture capture(Level::Debug);
    tracing::Span span =
        KESTRAVO_SPAN(Level::Debug, targets::controller, "exchange",
                      field::plain("exchange_id", "6f1c2a0e-3b4d-4e5f-8a9b-0c1d2e3f4a5b"),
                      field::plain("instruction", "FIRMWARE"));
    tracing::Span bare = KESTRAVO_SPAN(Level::Info, targets::controller, "bare");
    tracing::Span port =
        KESTRAVO_SPAN(Level::Debug, targets::ssh, "Connecting to get an SSH transport",
                      field::plain("host", "127.0.0.1"), field::decimal("port", 22022));

    EXPECT_TRUE(span.recorded());
    EXPECT_TRUE(bare.recorded());
    EXPECT_TRUE(port.recorded());
    // Two live spans get different ids.
    EXPECT_NE(span.id(), bare.id());
    auto records = capture.take();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].text,
              "exchange; exchange_id=6f1c2a0e-3b4d-4e5f-8a9b-0c1d2e3f4a5b instruction=FIRMWARE");
    EXPECT_EQ(records[0].level, Level::Debug);
    EXPECT_EQ(records[0].target, "kestravo_core::devices::controller");
    // A span with no fields still ends in its semicolon.
    EXPECT_EQ(records[1].text, "bare;");
    EXPECT_EQ(records[2].text, "Connecting to get an SSH transport; host=127.0.0.1 port=22022");
}

// A field's arguments are where the expensive work sits (copying or escaping a payload), so a
// record that is not wanted must not even evaluate them.
TEST(Disabled, FieldsAreNeverEvaluated) {
    // Two ways to be unwanted: in the first case the scope asks only up to Info, so a Debug record
    // is refused; in the second, Trace is more verbose than the Debug ceiling the sink is
    // installed with, so it is refused even with a scope open to Debug.
    struct Case {
        const char* name;
        Level capture_up_to;
        Level record_level;
    } const cases[] = {
        {"below the sink's level", Level::Info, Level::Debug},
        {"above the ceiling, whatever the sink wants", Level::Debug, Level::Trace},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Capture capture(c.capture_up_to);
        int evaluated = 0;
        auto payload = [&] {
            ++evaluated;
            return std::string_view("Q");
        };
        // payload() counts its calls, so any evaluation of a field argument shows up in evaluated.
        KESTRAVO_EVENT(c.record_level, targets::ssh, "TX", field::escaped("data", payload()));
        tracing::Span span = KESTRAVO_SPAN(c.record_level, targets::controller, "exchange",
                                           field::plain("instruction", payload()));
        EXPECT_EQ(evaluated, 0);
        // A span that is not wanted is not recorded, and its fields are skipped just like an
        // event's.
        EXPECT_FALSE(span.recorded());
        EXPECT_TRUE(capture.take().empty());
    }
}

TEST(Disabled, NothingReachesTheSinkOutsideACapture) {
    {
        Capture earlier(Level::Error);
        // While the scope is open, Error on the ssh target is enabled; once it ends, stop clears
        // the active flag and enabled turns false.
        EXPECT_TRUE(tracing::enabled(Level::Error, targets::ssh));
    }
    EXPECT_FALSE(tracing::enabled(Level::Error, targets::ssh));
    // Emitted after the scope ended, this record must not surface in the next scope, because
    // accepts refuses it now and start clears anything left over.
    KESTRAVO_EVENT(Level::Error, targets::ssh, "unseen");
    Capture capture(Level::Error);
    EXPECT_TRUE(capture.take().empty());
}

}  // namespace
