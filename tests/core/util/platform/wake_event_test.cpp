/*
 * Tests the wake event helpers: signal_wake_event makes the descriptor poll readable and
 * clear_wake_event makes it unreadable again. Every check goes through poll_descriptors, with a
 * zero, an absent or a finite timeout. The fixture opens one event for each test and closes it in
 * TearDown.
 */
#include "util/platform/wake_event.hpp"

#include "util/platform/poll_descriptors.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace kestravo_core::util::platform {
namespace {

using std::chrono::milliseconds;

/// Whether the event's descriptor polls readable right now.
bool readable(int event) {
    // A zero timeout makes poll_descriptors check and return at once, so this reports the current
    // state without blocking.
    pollfd fd{event, POLLIN, 0};
    return poll_descriptors({&fd, 1}, std::chrono::nanoseconds::zero()) == 1 &&
           (fd.revents & POLLIN) != 0;
}

class WakeEvent : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_GE(event_, 0); }
    void TearDown() override {
        if (event_ >= 0) {
            close_wake_event(event_);
        }
    }
    // Opened during construction, before SetUp runs. SetUp fails the test if the descriptor is
    // negative, and TearDown then skips closing it.
    int event_ = open_wake_event();
};

TEST_F(WakeEvent, ManySignalsAreOneWakeUpUntilCleared) {
    EXPECT_FALSE(readable(event_));
    signal_wake_event(event_);
    signal_wake_event(event_);
    EXPECT_TRUE(readable(event_));
    clear_wake_event(event_);
    EXPECT_FALSE(readable(event_));
    clear_wake_event(event_);  // nothing to clear: must not block
    EXPECT_FALSE(readable(event_));
}

TEST_F(WakeEvent, ASignalFromAnotherThreadEndsAWaitWithoutDeadline) {
    std::thread signaller([this] {
        std::this_thread::sleep_for(milliseconds(20));
        signal_wake_event(event_);
    });
    pollfd fd{event_, POLLIN, 0};
    // std::nullopt means waiting with no deadline, so this call can only return because the other
    // thread signals after about 20ms.
    const int ready = poll_descriptors({&fd, 1}, std::nullopt);
    // Joined before the checks, because destroying a std::thread that is still joinable calls
    // std::terminate.
    signaller.join();
    EXPECT_EQ(ready, 1);
    EXPECT_NE(fd.revents & POLLIN, 0);
}

TEST_F(WakeEvent, APollWithNothingReadyReturnsZeroOnceItsTimeoutHasPassed) {
    pollfd fd{event_, POLLIN, 0};
    // 15.5ms: the check below would fail if the wait were cut short to whole milliseconds.
    const auto timeout = milliseconds(15) + std::chrono::microseconds(500);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(poll_descriptors({&fd, 1}, timeout), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - started, timeout);
}

}  // namespace
}  // namespace kestravo_core::util::platform
