/*
 * Checks `text_form` against one expected string for each kind of `ReplyValue` member, including
 * the edges of each range, so a change to one member's formatting fails under that member's own
 * trace.
 */
#include "protocol/reply_value.hpp"

#include <gtest/gtest.h>

namespace kestravo_core::protocol {
namespace {

TEST(ReplyValueTextForm, EachMember) {
    struct Case {
        ReplyValue value;
        std::string_view text;
    };
    // Alarms are written as name:level pairs joined by ", ", with empty parts and inner spaces
    // kept as they are, so {"", ""} gives ":". MAC bytes are written as upper-case hex pairs
    // joined by "-".
    const Case cases[] = {
        {Text{"1.12"}, "1.12"},
        {Text{""}, ""},
        {Port{80}, "80"},
        {Port{0}, "0"},
        {Port{65535}, "65535"},
        {Integer{4294967295u}, "4294967295"},
        {Flag{false}, "0"},
        {Flag{true}, "1"},
        {MacAddress{{0x00, 0x05, 0xA6, 0x0B, 0x12, 0xFF}}, "00-05-A6-0B-12-FF"},
        {Acknowledged{"RcdrY1"}, "RcdrY1"},
        {RecordingState::Stopped, "stopped"},
        {RecordingState::Started, "started"},
        {RecordingState::Paused, "paused"},
        {Alarms{}, ""},
        {Alarms{{{"fan", "warning"}}}, "fan:warning"},
        {Alarms{{{"fan", "warning"}, {"", ""}, {"disk", " full "}}}, "fan:warning, :, disk: full "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(text_form(c.value), c.text);
    }
}

}  // namespace
}  // namespace kestravo_core::protocol
