/*
 * Tests `SisKeepalive`, which starts one task on the runtime for each eager device it is given.
 * Each task sends the FIRMWARE read to keep the connection warm, then repeats it every
 * `sis_keepalive` period after a success or every `eager_retry` after a failure. A task ends when
 * the matching interval is unset. Each attempt logs a "device warm" or "device cold" event under a
 * span on the keepalive target, captured here. The tests also check `abort_all`, `wait_ended`,
 * abort on destruction and that tasks release their devices and connections.
 */
#include "devices/sis_keepalive.hpp"

#include "devices/fakes/device_fixture.hpp"
#include "devices/fakes/fake_transport.hpp"
#include "support/enum_printing.hpp"
#include "support/log_capture.hpp"
#include "support/wait_until.hpp"
#include "tracing/targets.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using kestravo_core::devices::Device;
using kestravo_core::devices::DeviceError;
using kestravo_core::devices::SisKeepalive;
using kestravo_core::testing::DeviceFixture;
using kestravo_core::testing::k_firmware;
using kestravo_core::testing::TestRuntime;
using kestravo_core::testing::TransportScript;
using kestravo_core::tracing::Level;
using namespace std::chrono_literals;

// These match the capture's text for each event: name, `warm` flag, quoted trigger and, for cold,
// the error text.
std::string warm(const char* trigger) {
    return std::string("device warm warm=true trigger=\"") + trigger + "\"";
}

std::string cold(const char* trigger, const std::string& error) {
    return std::string("device cold warm=false trigger=\"") + trigger + "\" error=" + error;
}

class SisKeepaliveTest : public DeviceFixture {
protected:
    std::shared_ptr<Device> device(const std::string& id,
                                   bool eager,
                                   std::optional<std::chrono::milliseconds> period,
                                   std::optional<std::chrono::milliseconds> retry,
                                   std::vector<std::string> disabled = {}) {
        // Connect and exchange limits are 300 ms and cold backoff is 10 s. Both optional intervals
        // are reset, so only the ones passed in are set.
        auto settings = kestravo_core::testing::test_device(id, 300ms, 300ms, 10s);
        settings.eager = eager;
        settings.sis_keepalive.reset();
        settings.eager_retry.reset();
        if (period) {
            settings.sis_keepalive = *period;
        }
        if (retry) {
            settings.eager_retry = *retry;
        }
        settings.disabled_fields = std::move(disabled);
        return create_device(std::move(settings));
    }

    /// The texts of the events (not the span records) so far.
    std::vector<std::string> events() const {
        std::vector<std::string> texts;
        for (const auto& record : capture.records()) {
            // `rfind(prefix, 0) == 0` is a prefix test. Span records start with "sis_keepalive;"
            // and are left out.
            if (record.text.rfind("device ", 0) == 0) {
                texts.push_back(record.text);
            }
        }
        return texts;
    }

    /// Waits (generously) until `count` events have been recorded.
    std::vector<std::string> await_events(std::size_t count) const {
        // This polls every 5 ms for up to 10 s and returns whatever was seen, so callers must
        // still check the count.
        auto give_up = std::chrono::steady_clock::now() + 10s;
        while (events().size() < count && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(5ms);
        }
        return events();
    }

    kestravo_test::LogCapture::Scope capture{kestravo_core::tracing::targets::sis_keepalive};
};

// `lazy` is not eager, so it gets no task, is never dialed and is absent from `device_ids`.
// `eager` logs the "eager" trigger first, then "periodic" every 60 ms.
TEST_F(SisKeepaliveTest, EagerDeviceIsWarmAtOnceThenEveryPeriod) {
    auto script = TransportScript::make();
    // More answers than the test waits for, so a late abort finds the script still playing.
    for (int i = 0; i < 20; ++i) {
        script->expect_send("Q").reply("1.0\r\n");
    }
    connector->succeed("eager", script);
    auto lazy = device("lazy", false, 50ms, 50ms);
    auto keepalive =
        SisKeepalive::start(runtime.executor(), {lazy, device("eager", true, 60ms, 1s)});
    EXPECT_EQ(keepalive.device_ids(), std::vector<std::string>{"eager"});

    auto seen = await_events(3);
    keepalive.abort_all();
    ASSERT_TRUE(keepalive.wait_ended(5s));
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen[0], warm("eager"));
    EXPECT_EQ(seen[1], warm("periodic"));
    EXPECT_EQ(seen[2], warm("periodic"));
    EXPECT_EQ(connector->dials("lazy"), 0u);
    EXPECT_EQ(connector->dials("eager"), 1u);

    // The span carries a random version-4 UUID: the third group starts with 4, and the fourth
    // starts with 8, 9, a or b.
    const std::regex span(
        "sis_keepalive; device=eager sis_keepalive_id="
        "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    auto records = capture.records();
    ASSERT_FALSE(records.empty());
    EXPECT_TRUE(std::regex_match(records[0].text, span)) << records[0].text;
    EXPECT_EQ(records[0].level, Level::Info);
    for (const auto& record : records) {
        if (record.text.rfind("device warm", 0) == 0) {
            EXPECT_EQ(record.level, Level::Debug);
        }
    }
}

// Two refused dials and then a success give cold(eager), cold(retry) and warm(retry), 250 ms
// apart, on three dials in total. Between them, a user instruction fails as Cold at once, because
// of the 10 s backoff, and adds no dial. Once warm, it is served by the second scripted reply over
// the same connection.
TEST_F(SisKeepaliveTest, UnreachableDeviceIsRetriedRegardlessOfItsColdMark) {
    auto script = TransportScript::make();
    script->expect_send("Q").reply("1.0\r\n").expect_send("Q").reply("1.1\r\n");
    connector->fail("d1", "connection refused")
        .fail("d1", "connection refused")
        .succeed("d1", script);
    auto d1 = device("d1", true, 10s, 250ms);
    auto keepalive = SisKeepalive::start(runtime.executor(), {d1});

    auto seen = await_events(1);
    // Cold for user instructions meanwhile (backoff 10 s), though the keepalive dials on.
    auto user = d1->execute(k_firmware);
    ASSERT_FALSE(user);
    EXPECT_EQ(user.error().kind(), DeviceError::Kind::Cold);

    seen = await_events(3);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], cold("eager", "connect failed: connection refused"));
    EXPECT_EQ(seen[1], cold("retry", "connect failed: connection refused"));
    EXPECT_EQ(seen[2], warm("retry"));
    for (const auto& record : capture.records()) {
        if (record.text.rfind("device cold", 0) == 0) {
            EXPECT_EQ(record.level, Level::Warn);
        }
    }
    // The keepalive's dial cleared the mark: the user instruction runs at once, no new dial.
    auto after = d1->execute(k_firmware);
    EXPECT_TRUE(after.has_value());
    EXPECT_EQ(connector->dials("d1"), 3u);
}

// `b` has a period but no retry and fails, so its task ends. `a` has a retry but no period and
// succeeds, so its task ends too. The 50 ms sleep gives any stray further dial time to appear.
TEST_F(SisKeepaliveTest, WithoutPeriodOrRetryTheTaskEndsAfterOneExchange) {
    auto script = TransportScript::make();
    script->expect_send("Q").reply("1.0\r\n");
    connector->succeed("a", script).fail("b", "refused");
    auto keepalive = SisKeepalive::start(
        runtime.executor(),
        {device("b", true, 10ms, std::nullopt), device("a", true, std::nullopt, 10ms)});
    ASSERT_TRUE(keepalive.wait_ended(5s));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(connector->dials("a"), 1u);
    EXPECT_EQ(connector->dials("b"), 1u);
    auto seen = events();
    EXPECT_EQ(seen.size(), 2u);
}

// Periods of one hour mean that ending within 2 s can only come from the abort waking the sleep.
TEST_F(SisKeepaliveTest, AbortEndsASleepingTaskAtOnce) {
    auto script = TransportScript::make();
    script->expect_send("Q").reply("1.0\r\n");
    connector->succeed("d1", script);
    auto d1 = device("d1", true, 1h, 1h);
    auto keepalive = SisKeepalive::start(runtime.executor(), {d1});
    ASSERT_EQ(await_events(1).size(), 1u);

    auto started = std::chrono::steady_clock::now();
    keepalive.abort_all();
    EXPECT_TRUE(keepalive.wait_ended(5s));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_EQ(script->sent().size(), 1u);
    EXPECT_EQ(events().size(), 1u);

    // The task let go of the device: the connection closes with the last other reference.
    d1.reset();
    // Once the task has dropped its reference, releasing `d1` destroys the device and its scripted
    // connection with it.
    EXPECT_TRUE(script->destroyed());
}

// The 30 s exchange limit keeps the stalled exchange from timing out on its own. Destroying the
// keepalive cancels the wait and discards that connection. The queued user instruction then dials
// the second script and succeeds, and no event is logged for the aborted exchange.
TEST_F(SisKeepaliveTest, AbortInsideAnExchangeReleasesTheLockAndTheConnection) {
    auto silent = TransportScript::make();
    silent->expect_send("Q").stall();
    auto next = TransportScript::make();
    next->expect_send("Q").reply("1.0\r\n");
    connector->succeed("d1", silent).succeed("d1", next);
    auto settings = kestravo_core::testing::test_device("d1", 300ms, 30s, 10s);
    settings.eager = true;
    auto d1 = create_device(std::move(settings));

    std::optional<SisKeepalive> keepalive = SisKeepalive::start(runtime.executor(), {d1});
    auto give_up = std::chrono::steady_clock::now() + 10s;
    while (silent->sent().empty() && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(silent->sent().size(), 1u);
    // A user instruction queued behind the keepalive's stalled exchange.
    auto queued = std::async(std::launch::async, [d1] { return d1->execute(k_firmware); });
    // The user call is known to be waiting on the device's exchange lock before the abort starts.
    ASSERT_TRUE(kestravo_test::wait_until([&] { return d1->exchange_lock().waiting() == 1; }));

    keepalive.reset();  // destruction aborts
    auto result = TestRuntime::wait(std::move(queued), 5s);
    EXPECT_TRUE(result.has_value()) << result.error().message();
    EXPECT_TRUE(silent->cancelled());
    EXPECT_TRUE(silent->destroyed()) << "an abandoned exchange discards its connection";
    EXPECT_EQ(connector->dials("d1"), 2u);
    EXPECT_TRUE(events().empty());
}

TEST_F(SisKeepaliveTest, DisabledFirmwareStillServesAsKeepalive) {
    auto script = TransportScript::make();
    script->expect_send("Q").reply("1.0\r\n");
    connector->succeed("d1", script);
    auto d1 = device("d1", true, 1h, 1h, {"FIRMWARE"});
    auto keepalive = SisKeepalive::start(runtime.executor(), {d1});
    auto seen = await_events(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], warm("eager"));

    auto user = d1->execute(k_firmware);
    ASSERT_FALSE(user);
    EXPECT_EQ(user.error().message(), "`FIRMWARE` is disabled on this device (disabled_fields)");
}

TEST_F(SisKeepaliveTest, TeardownInOrderWhileTheRuntimeRuns) {
    // Keepalive, then registry-like owners, dropped while a task sleeps and one dials.
    auto script = TransportScript::make();
    script->expect_send("Q").reply("1.0\r\n");
    // `a` answers once and goes to sleep for an hour. `b`'s dial never completes, which leaves a
    // dial for teardown to cancel.
    connector->succeed("a", script).stall("b");
    std::vector<std::shared_ptr<Device>> devices{device("a", true, 1h, 1h),
                                                 device("b", true, 1h, 1h)};
    std::optional<SisKeepalive> keepalive = SisKeepalive::start(runtime.executor(), devices);
    ASSERT_EQ(await_events(1).size(), 1u);
    // Tear down only once b's dial is under way, so there is a dial to cancel.
    auto started = std::chrono::steady_clock::now() + 5s;
    while (connector->dials("b") == 0 && std::chrono::steady_clock::now() < started) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(connector->dials("b"), 1u);
    std::weak_ptr<Device> a = devices[0];
    std::weak_ptr<Device> b = devices[1];

    keepalive.reset();
    devices.clear();
    auto give_up = std::chrono::steady_clock::now() + 5s;
    // Devices may be freed on a runtime thread after the cancelled dial unwinds, so expiry is
    // polled rather than checked once.
    while ((!a.expired() || !b.expired()) && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(a.expired());
    EXPECT_TRUE(b.expired());
    EXPECT_TRUE(script->destroyed());
    EXPECT_EQ(connector->cancelled_dials(), 1u);
}

}  // namespace
