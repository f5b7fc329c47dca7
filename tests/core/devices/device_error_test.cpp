/*
 * Pins the exact text of DeviceError and GroupError messages, each built by wrapping the message
 * of its cause. It also checks that is_internal holds for an internal error but not for a cold
 * one.
 */
#include "devices/device_error.hpp"

#include "devices/group_error.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using kestravo_core::devices::ConnectError;
using kestravo_core::devices::DeviceError;
using kestravo_core::devices::ExchangeError;
using kestravo_core::devices::GroupError;
using kestravo_core::protocol::SisError;
using namespace std::chrono_literals;

// A cold message shows microseconds as seconds with their fraction, so 29998800 us reads 29.9988s.
TEST(DeviceError, MessagesEmbedTheirCauses) {
    struct Case {
        DeviceError error;
        const char* message;
    } cases[] = {
        {DeviceError::connect(ConnectError::timed_out(5s)),
         "connect failed: connect timed out after 5s"},
        {DeviceError::connect(ConnectError::failed("authentication failed")),
         "connect failed: authentication failed"},
        {DeviceError::exchange(ExchangeError::timed_out("FIRMWARE", 3s)),
         "`FIRMWARE` timed out after 3s"},
        {DeviceError::exchange(ExchangeError::refused("FIRMWARE", SisError{10})),
         "device refused `FIRMWARE` with E10: unrecognized command"},
        {DeviceError::exchange(ExchangeError::transport_failed("TITLE", {"eof"})),
         "`TITLE`: transport i/o error: eof"},
        {DeviceError::cold(29998800us), "device is cold; dialing again possible in 29.9988s"},
        {DeviceError::internal("connection just ensured"), "connection just ensured"},
    };
    for (const auto& c : cases) {
        // Messages are compared whole, so any change to a cause's wording shows up here.
        EXPECT_EQ(c.error.message(), c.message);
    }
    EXPECT_TRUE(DeviceError::internal("x").is_internal());
    EXPECT_FALSE(DeviceError::cold(1s).is_internal());
}

TEST(GroupError, ListsEveryFailedMemberInOrder) {
    // The failures list holds one pair per failed member, the name and then the error. The message
    // puts the group name first and then each member name.
    GroupError one{"room", {{"d2", DeviceError::cold(250ms)}}, {}};
    EXPECT_EQ(one.message(), "group `room`: `d2`: device is cold; dialing again possible in 250ms");

    GroupError two{"room",
                   {{"d1", DeviceError::connect(ConnectError::failed("refused"))},
                    {"d3", DeviceError::exchange(ExchangeError::channel_closed("FIRMWARE"))}},
                   {}};
    // Several failures are joined with a semicolon and a space, in the order the list gives them.
    EXPECT_EQ(two.message(),
              "group `room`: `d1`: connect failed: refused; "
              "`d3`: channel closed during `FIRMWARE`");
}

}  // namespace
