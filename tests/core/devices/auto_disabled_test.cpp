/*
 * Checks is_disabled, which merges a device's configured disabled_fields with its automatic
 * AutoDisabled entries, and the messages DeviceError::disabled builds from its answer. The
 * configured list decides first and gives ConfiguredOff with no retry time. Automatic entries give
 * RepeatedRefusals, and only an unexpired DisabledUntil carries a retry_in.
 */
#include "devices/auto_disabled.hpp"

#include "devices/device_error.hpp"
#include "support/enum_printing.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using kestravo_core::config::DeviceConfig;
using kestravo_core::devices::AutoDisabled;
using kestravo_core::devices::DeviceError;
using kestravo_core::devices::DisabledReason;
using kestravo_core::devices::is_disabled;
using kestravo_core::runtime::Clock;
using namespace std::chrono_literals;

TEST(IsDisabled, ConfiguredSetComesFirstAndHasNoEnd) {
    DeviceConfig settings;
    settings.disabled_fields = {"FIRMWARE", "TITLE"};
    AutoDisabled automatic;
    // TITLE is in both sets, so the loop below shows that the configured entry wins: the reason is
    // ConfiguredOff and there is no retry_in, despite the hour left on the automatic entry.
    automatic.set("TITLE", AutoDisabled::DisabledUntil{Clock::now() + 1h});

    for (const char* field : {"FIRMWARE", "TITLE"}) {
        SCOPED_TRACE(field);
        auto disabled = is_disabled(settings, automatic, field);
        ASSERT_TRUE(disabled);
        EXPECT_EQ(disabled->reason, DisabledReason::ConfiguredOff);
        EXPECT_FALSE(disabled->retry_in);
    }
    auto firmware = is_disabled(settings, automatic, "FIRMWARE");
    EXPECT_EQ(DeviceError::disabled("FIRMWARE", *firmware).message(),
              "`FIRMWARE` is disabled on this device (disabled_fields)");
    // Exact, case-sensitive names; commands and other fields pass.
    for (const char* field : {"firmware", "FIRMWARE_", "STARTRECORDING", "PRESENTER"}) {
        SCOPED_TRACE(field);
        EXPECT_FALSE(is_disabled(settings, automatic, field));
    }
}

TEST(IsDisabled, AutomaticEntriesFollowTheirState) {
    DeviceConfig settings;
    AutoDisabled automatic;
    automatic.set("A", AutoDisabled::NotDisabled{});
    automatic.set("B", AutoDisabled::DisabledWithoutEnd{});
    automatic.set("C", AutoDisabled::DisabledUntil{Clock::now() + 10s});
    // D's instant is already 1 ms past, so it reads as enabled; E has no entry at all.
    automatic.set("D", AutoDisabled::DisabledUntil{Clock::now() - 1ms});

    EXPECT_FALSE(is_disabled(settings, automatic, "A"));
    EXPECT_FALSE(is_disabled(settings, automatic, "D"))
        << "an entry counts as enabled once its instant has come";
    EXPECT_FALSE(is_disabled(settings, automatic, "E"));

    auto without_end = is_disabled(settings, automatic, "B");
    ASSERT_TRUE(without_end);
    EXPECT_EQ(without_end->reason, DisabledReason::RepeatedRefusals);
    EXPECT_EQ(DeviceError::disabled("B", *without_end).message(),
              "`B` is disabled on this device (repeated refusals)");

    auto until = is_disabled(settings, automatic, "C");
    ASSERT_TRUE(until);
    ASSERT_TRUE(until->retry_in);
    // retry_in runs from now to an instant set 10 s ahead, and a little time has passed since it
    // was set, so the value is more than 9 s and at most 10 s.
    EXPECT_GT(*until->retry_in, 9s);
    EXPECT_LE(*until->retry_in, 10s);
    // 12500 ms is written in seconds with its fraction, as 12.5s, after the reason.
    EXPECT_EQ(DeviceError::disabled("C", {DisabledReason::RepeatedRefusals, 12500ms}).message(),
              "`C` is disabled on this device (repeated refusals); "
              "it will be tried again in 12.5s");
}

}  // namespace
