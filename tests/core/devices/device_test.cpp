/*
 * Tests a Device's connection lifecycle and its call queueing against a fake connector and
 * scripted transports. It covers dialling on the first instruction and reuse afterwards, the cold
 * backoff after a failed or timed-out dial, one redial when an idle connection turns out broken,
 * refusals versus failures that break the connection, disabled and automatically switched-off
 * fields, arrival-order service of concurrent callers, and connect turns shared between devices.
 * DeviceTest runs each case through execute and through a one-member Group's fan_out, and both
 * paths must give the same DeviceResult.
 */
#include "devices/device.hpp"

#include "devices/fakes/device_fixture.hpp"
#include "devices/fakes/fake_transport.hpp"
#include "devices/group.hpp"
#include "protocol/catalogue.hpp"
#include "support/enum_printing.hpp"
#include "support/log_capture.hpp"
#include "support/wait_until.hpp"
#include "tracing/targets.hpp"
#include "util/duration_notation.hpp"

#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using kestravo_core::devices::ConnectError;
using kestravo_core::devices::Device;
using kestravo_core::devices::DeviceError;
using kestravo_core::devices::DeviceResult;
using kestravo_core::devices::ExchangeError;
using kestravo_core::devices::FanOutResult;
using kestravo_core::devices::Group;
using kestravo_core::devices::GroupError;
using kestravo_core::protocol::Instruction;
using kestravo_core::protocol::Text;
using kestravo_core::testing::DeviceFixture;
using kestravo_core::testing::FakeConnector;
using kestravo_core::testing::k_firmware;
using kestravo_core::testing::TestRuntime;
using kestravo_core::testing::text_read;
using kestravo_core::testing::TransportScript;
using namespace std::chrono_literals;

// Turns any DeviceResult into one comparable string, with errors prefixed by "error:", so a wrong
// outcome shows its message in the failure.
std::string text_of(const DeviceResult& result) {
    if (!result) {
        return "error: " + result.error().message();
    }
    const auto* text = std::get_if<Text>(&*result);
    return text != nullptr ? text->text : "<not text>";
}

/// Who drives a user instruction: the calling thread for a device, or for a group's member.
enum class CallDriver { CallingThread, FanOut };

/// One device "d1" with short limits, called through either driver.
class DeviceTest : public DeviceFixture, public ::testing::WithParamInterface<CallDriver> {
protected:
    // The defaults are 300 ms limits for connecting and for one exchange, plus a 30 s cold
    // backoff; disabled fills disabled_fields.
    std::shared_ptr<Device> make_device(std::chrono::milliseconds connect = 300ms,
                                        std::chrono::milliseconds exchange = 300ms,
                                        std::optional<std::chrono::milliseconds> cold_backoff = 30s,
                                        std::vector<std::string> disabled = {}) {
        auto settings = kestravo_core::testing::test_device("d1", connect, exchange, cold_backoff);
        settings.disabled_fields = std::move(disabled);
        return create_device(std::move(settings));
    }

    DeviceResult execute(const std::shared_ptr<Device>& device, const Instruction& instruction) {
        if (GetParam() == CallDriver::CallingThread) {
            return device->execute(instruction);
        }
        // The group has one member. On success its first pair holds that member's result; on
        // failure the GroupError's first failure is the member's DeviceError, returned as if the
        // device had been called directly.
        FanOutResult result = Group("g", {device}).fan_out(instruction);
        if (result) {
            return std::move(result->at(0).second);
        }
        return std::unexpected(std::get<GroupError>(result.error()).failures.at(0).second);
    }

    /// Runs a call on a thread of its own, as another Python thread would.
    static std::future<DeviceResult> call_elsewhere(std::shared_ptr<Device> device,
                                                    Instruction instruction) {
        // std::launch::async starts a real thread, so the call contends for the device like a
        // concurrent caller.
        return std::async(std::launch::async,
                          [device, instruction] { return device->execute(instruction); });
    }
};

TEST_P(DeviceTest, FirstInstructionDialsAndTheNextReusesTheConnection) {
    auto script = TransportScript::make();
    script->expect_send("Q").reply("1.0\r\n").expect_send("Q").reply("1.1\r\n");
    connector->succeed("d1", script);
    auto device = make_device();

    EXPECT_EQ(text_of(execute(device, k_firmware)), "1.0");
    EXPECT_EQ(text_of(execute(device, k_firmware)), "1.1");
    // Two instructions take one dial, so the connection survives between calls.
    EXPECT_EQ(connector->dials("d1"), 1u);
    EXPECT_FALSE(script->destroyed());
    device.reset();
    EXPECT_TRUE(script->destroyed()) << "the last reference closes the connection";
}

TEST_P(DeviceTest, FailedDialMakesTheDeviceColdUntilTheBackoffHasRunOut) {
    auto script = TransportScript::make();
    script->expect_send("Q").reply("1.0\r\n");
    // The first dial fails and the second would succeed; the 1 s backoff decides when that second
    // dial may happen.
    connector->fail("d1", "connection refused").succeed("d1", script);
    auto device = make_device(300ms, 300ms, 1s);

    DeviceResult failed = execute(device, k_firmware);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), DeviceError::Kind::Connect);
    // The connector's own reason is embedded after "connect failed:".
    EXPECT_EQ(failed.error().message(), "connect failed: connection refused");

    // Within the backoff the call fails as Cold without dialling, and time_left is what remains of
    // the 1 s.
    DeviceResult cold = execute(device, k_firmware);
    ASSERT_FALSE(cold);
    ASSERT_EQ(cold.error().kind(), DeviceError::Kind::Cold);
    EXPECT_GT(cold.error().time_left(), 0ms);
    EXPECT_LE(cold.error().time_left(), 1s);
    EXPECT_EQ(cold.error().message(),
              "device is cold; dialing again possible in " +
                  kestravo_core::util::duration_notation(cold.error().time_left()));
    EXPECT_EQ(connector->dials("d1"), 1u);

    // Sleeping past the 1 s backoff lets the next call dial again and use the queued script.
    std::this_thread::sleep_for(1100ms);
    EXPECT_EQ(text_of(execute(device, k_firmware)), "1.0");
    EXPECT_EQ(connector->dials("d1"), 2u);
}

TEST_P(DeviceTest, WithoutColdBackoffEveryInstructionDials) {
    connector->fail("d1", "no route").fail("d1", "no route again");
    // With no cold backoff, each call dials at once and takes the next queued failure.
    auto device = make_device(300ms, 300ms, std::nullopt);
    EXPECT_EQ(text_of(execute(device, k_firmware)), "error: connect failed: no route");
    EXPECT_EQ(text_of(execute(device, k_firmware)), "error: connect failed: no route again");
    EXPECT_EQ(connector->dials("d1"), 2u);
}

TEST_P(DeviceTest, DialThatOutlastsTheConnectLimitIsAbandoned) {
    struct Case {
        const char* name;
        bool cancellation_as_error;
    } cases[] = {{"connector throws on cancel", false}, {"connector reports cancel as text", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh connector, so its dial and cancellation counts start at zero.
        connector = FakeConnector::make();
        if (c.cancellation_as_error) {
            // Both ways a connector can report being cancelled must end in the same timed-out
            // connect error.
            connector->cancellation_as_error();
        }
        connector->stall("d1");
        // A 50 ms connect limit runs against a dial that never completes.
        auto device = make_device(50ms, 300ms, 30s);
        DeviceResult result = execute(device, k_firmware);
        ASSERT_FALSE(result);
        ASSERT_EQ(result.error().kind(), DeviceError::Kind::Connect);
        EXPECT_EQ(result.error().connect_error()->kind(), ConnectError::Kind::TimedOut);
        EXPECT_EQ(result.error().message(), "connect failed: connect timed out after 50ms");
        // The stalled dial was cancelled once, when the limit ran out.
        EXPECT_EQ(connector->cancelled_dials(), 1u);
        // A dial that timed out marks the device cold too.
        EXPECT_EQ(execute(device, k_firmware).error().kind(), DeviceError::Kind::Cold);
    }
}

TEST_P(DeviceTest, ConnectionThatBrokeWhileIdleIsReplacedOnce) {
    struct Case {
        const char* name;
        void (*breaks)(TransportScript&);
    } cases[] = {
        {"closed", [](TransportScript& s) { s.expect_send("Q").close(); }},
        {"read fails", [](TransportScript& s) { s.expect_send("Q").fail_recv("reset"); }},
        {"send fails", [](TransportScript& s) { s.fail_send("broken pipe"); }},
        {"silent", [](TransportScript& s) { s.expect_send("Q").stall(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        connector = FakeConnector::make();
        auto first = TransportScript::make();
        first->expect_send("Q").reply("1.0\r\n");
        // After one good reply the first connection breaks in this case's way. The silent case
        // breaks only by running out the 100 ms exchange limit.
        c.breaks(*first);
        auto second = TransportScript::make();
        second->expect_send("Q").reply("2.0\r\n");
        connector->succeed("d1", first).succeed("d1", second);
        auto device = make_device(300ms, 100ms);

        EXPECT_EQ(text_of(execute(device, k_firmware)), "1.0");
        // The second call meets the broken connection, dials once more and is served on the new
        // connection, so the user sees only 2.0.
        EXPECT_EQ(text_of(execute(device, k_firmware)), "2.0");
        EXPECT_EQ(connector->dials("d1"), 2u);
        // The broken first transport is destroyed rather than kept alongside the new one.
        EXPECT_TRUE(first->destroyed());
        EXPECT_TRUE(second->exhausted());
    }
}

TEST_P(DeviceTest, FailureOnAFreshConnectionIsFinal) {
    auto fresh = TransportScript::make();
    // The connection closes on its first instruction, before any reply.
    fresh->expect_send("Q").close();
    auto next = TransportScript::make();
    next->expect_send("Q").reply("1.0\r\n");
    connector->succeed("d1", fresh).succeed("d1", next);
    auto device = make_device();

    // A failure on a connection dialled for this very call is returned, not retried, so there is
    // only one dial.
    DeviceResult result = execute(device, k_firmware);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), DeviceError::Kind::Exchange);
    EXPECT_EQ(result.error().message(), "channel closed during `FIRMWARE`");
    EXPECT_EQ(connector->dials("d1"), 1u);
    EXPECT_TRUE(fresh->destroyed());
    // Not cold: the next instruction dials at once.
    EXPECT_EQ(text_of(execute(device, k_firmware)), "1.0");
    EXPECT_EQ(connector->dials("d1"), 2u);
}

TEST_P(DeviceTest, RedialAfterABrokenIdleConnectionThatFailsTurnsTheDeviceCold) {
    auto first = TransportScript::make();
    // The first connection answers once and then closes on the second instruction; the redial for
    // that instruction is refused.
    first->expect_send("Q").reply("1.0\r\n").expect_send("Q").close();
    connector->succeed("d1", first).fail("d1", "host unreachable");
    auto device = make_device();

    EXPECT_EQ(text_of(execute(device, k_firmware)), "1.0");
    EXPECT_EQ(text_of(execute(device, k_firmware)), "error: connect failed: host unreachable");
    // The failed redial set the backoff, so the third call is Cold without a third dial.
    EXPECT_EQ(execute(device, k_firmware).error().kind(), DeviceError::Kind::Cold);
    EXPECT_EQ(connector->dials("d1"), 2u);
}

TEST_P(DeviceTest, RefusalKeepsTheConnection) {
    auto script = TransportScript::make();
    // E10 is followed by a normal reply on the same connection, so a refusal answers the
    // instruction without breaking the connection.
    script->expect_send("Q").reply("E10\r\n").expect_send("Q").reply("1.0\r\n");
    connector->succeed("d1", script);
    auto device = make_device();

    EXPECT_EQ(text_of(execute(device, k_firmware)),
              "error: device refused `FIRMWARE` with E10: unrecognized command");
    EXPECT_EQ(text_of(execute(device, k_firmware)), "1.0");
    EXPECT_EQ(connector->dials("d1"), 1u);
}

TEST_P(DeviceTest, TimeoutClosesTheConnectionWithoutAColdMark) {
    auto silent = TransportScript::make();
    silent->expect_send("Q").stall();
    auto next = TransportScript::make();
    next->expect_send("Q").reply("1.0\r\n");
    connector->succeed("d1", silent).succeed("d1", next);
    // The exchange limit is 80 ms. The silent transport runs it out and its connection is closed,
    // and the next call redials at once because a timeout sets no backoff.
    auto device = make_device(300ms, 80ms, 30s);

    EXPECT_EQ(text_of(execute(device, k_firmware)), "error: `FIRMWARE` timed out after 80ms");
    EXPECT_TRUE(silent->destroyed());
    EXPECT_EQ(text_of(execute(device, k_firmware)), "1.0");
    EXPECT_EQ(connector->dials("d1"), 2u);
}

TEST_P(DeviceTest, DisabledFieldNeverDialsNorWaitsBehindABusyDevice) {
    auto script = TransportScript::make();
    // The busy call's reply takes 800 ms, which keeps the device occupied through the checks
    // below.
    script->expect_send("1TC").reply("5\r\n", 800ms);
    connector->succeed("d1", script);
    auto device = make_device(300ms, 3s, 30s, {"FIRMWARE"});

    // Busy with a slow exchange on another field.
    auto busy = call_elsewhere(device, text_read("GLOBAL_PORT_TIMEOUT", "1TC"));
    // Once 1TC has been sent, the busy call holds the device, so the disabled call below meets a
    // busy device.
    ASSERT_TRUE(kestravo_test::wait_until([&] { return !script->sent().empty(); }));

    auto started = std::chrono::steady_clock::now();
    DeviceResult disabled = execute(device, k_firmware);
    // 600 ms is less than the 800 ms the busy reply needs, so the disabled call did not queue
    // behind it, and the busy call is still pending.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 600ms);
    EXPECT_EQ(busy.wait_for(0s), std::future_status::timeout);
    ASSERT_FALSE(disabled);
    EXPECT_EQ(disabled.error().kind(), DeviceError::Kind::Disabled);
    EXPECT_EQ(disabled.error().message(),
              "`FIRMWARE` is disabled on this device (disabled_fields)");

    // The busy call then finishes normally with 5, over the single dial it made.
    EXPECT_EQ(text_of(TestRuntime::wait(std::move(busy))), "5");
    EXPECT_EQ(connector->dials("d1"), 1u);
}

TEST_P(DeviceTest, WaitersAreServedInArrivalOrderOnOneConnection) {
    auto script = TransportScript::make();
    script->expect_send("Q").reply("first\r\n", 150ms);
    for (const char* wire : {"A", "B", "C"}) {
        script->expect_send(wire).reply(std::string(wire) + "\r\n", 5ms);
    }
    // Dialling takes 20 ms and the first reply 150 ms, which leaves time for the other three calls
    // to queue.
    connector->succeed("d1", script, 20ms);
    auto device = make_device(300ms, 2s);

    // Each call is spawned only once every earlier one has sent or is queued for the lock.
    std::vector<std::future<DeviceResult>> calls;
    // A call counts as in line once it has sent or is waiting for the exchange lock. Spawning each
    // next call only after this holds fixes the arrival order.
    const auto all_in_line = [&] {
        return script->sent().size() + device->exchange_lock().waiting() >= calls.size();
    };
    calls.push_back(call_elsewhere(device, k_firmware));
    ASSERT_TRUE(kestravo_test::wait_until(all_in_line));
    for (const char* wire : {"A", "B", "C"}) {
        calls.push_back(call_elsewhere(device, text_read(wire, wire)));
        ASSERT_TRUE(kestravo_test::wait_until(all_in_line));
    }
    std::vector<std::string> texts;
    for (auto& call : calls) {
        // The futures are waited in spawn order, so each result must match its own call.
        texts.push_back(text_of(TestRuntime::wait(std::move(call))));
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"first", "A", "B", "C"}));
    EXPECT_EQ(script->sent(), (std::vector<std::string>{"Q", "A", "B", "C"}));
    // The dial happened under the lock: one connection for all four.
    EXPECT_EQ(connector->dials("d1"), 1u);
}

TEST_P(DeviceTest, RepeatedRefusalsSwitchAFieldOffUntilItHeals) {
    auto script = TransportScript::make();
    // The replies come in this order: refusal, reply, refusal, refusal, and then a reply that only
    // the call after the self-heal can use.
    script->expect_send("Q").reply("E10\r\n").expect_send("Q").reply("1.0\r\n");
    script->expect_send("Q").reply("E10\r\n").expect_send("Q").reply("E10\r\n");
    script->expect_send("Q").reply("1.1\r\n");
    connector->succeed("d1", script);
    auto settings = kestravo_core::testing::test_device("d1", 300ms, 300ms, 30s);
    // Two refusals in a row switch the field off for the 1 s self-heal.
    settings.auto_disable_after = 2;
    settings.self_heal = 1s;  // long enough for the checks that follow on a loaded machine
    auto device = create_device(std::move(settings));
    kestravo_test::LogCapture::Scope logs(kestravo_core::tracing::targets::auto_disabled);

    const std::string refused = "error: device refused `FIRMWARE` with E10: unrecognized command";
    EXPECT_EQ(text_of(execute(device, k_firmware)), refused);
    EXPECT_EQ(text_of(execute(device, k_firmware)), "1.0") << "a reply starts the count again";
    EXPECT_EQ(text_of(execute(device, k_firmware)), refused);
    EXPECT_TRUE(logs.records().empty());
    // The second consecutive refusal reaches the limit of 2 and switches FIRMWARE off.
    EXPECT_EQ(text_of(execute(device, k_firmware)), refused);
    // Switched off: refused at once, nothing sent, and said so once.
    DeviceResult off = execute(device, k_firmware);
    ASSERT_FALSE(off);
    EXPECT_EQ(off.error().kind(), DeviceError::Kind::Disabled);
    EXPECT_TRUE(off.error().message().starts_with(
        "`FIRMWARE` is disabled on this device (repeated refusals); it will be tried again in "))
        << off.error().message();
    // Four instructions were sent; the switched-off call sent nothing.
    EXPECT_EQ(script->sent().size(), 4u);
    // Another field and the commands are not touched.
    auto records = logs.take();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, kestravo_core::tracing::Level::Info);
    EXPECT_EQ(records[0].text,
              "field switched off device=d1 field=FIRMWARE refusals=2 retry_in=1s");

    // Past the 1 s self-heal the field is tried again. It takes the fifth scripted reply and logs
    // one switched-on record.
    std::this_thread::sleep_for(1100ms);
    EXPECT_EQ(text_of(execute(device, k_firmware)), "1.1");
    records = logs.take();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text, "field switched on again device=d1 field=FIRMWARE");
}

TEST_P(DeviceTest, WithoutSelfHealAFieldStaysOffAndZeroNeverSwitchesOff) {
    // A value of 0 never switches a field off. A value of 1 switches it off after one refusal, and
    // the message then carries no retry time.
    for (std::uint32_t after : {0u, 1u}) {
        SCOPED_TRACE(after);
        auto script = TransportScript::make();
        script->expect_send("Q").reply("E10\r\n").expect_send("Q").reply("E10\r\n");
        connector->succeed("d1", script);
        auto settings = kestravo_core::testing::test_device("d1", 300ms, 300ms, 30s);
        settings.auto_disable_after = after;
        auto device = create_device(std::move(settings));
        execute(device, k_firmware);
        DeviceResult second = execute(device, k_firmware);
        // With 0, the second instruction is still sent and reported as a refusal.
        if (after == 0) {
            EXPECT_EQ(text_of(second),
                      "error: device refused `FIRMWARE` with E10: unrecognized command");
        } else {
            EXPECT_EQ(text_of(second),
                      "error: `FIRMWARE` is disabled on this device (repeated refusals)");
        }
    }
}

TEST_P(DeviceTest, CommandsAreNeverSwitchedOff) {
    const Instruction start = kestravo_core::protocol::command_instruction(
        kestravo_core::protocol::RecorderCommand::Start);
    auto script = TransportScript::make();
    // Both refusals are sent and reported even though auto_disable_after is 1.
    script->expect_send(start.wire).reply("E24\r\n").expect_send(start.wire).reply("E24\r\n");
    connector->succeed("d1", script);
    auto settings = kestravo_core::testing::test_device("d1", 300ms, 300ms, 30s);
    settings.auto_disable_after = 1;
    auto device = create_device(std::move(settings));
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(text_of(execute(device, start)),
                  "error: device refused `STARTRECORDING` with E24: privilege violation");
    }
}

INSTANTIATE_TEST_SUITE_P(BothDrivers,
                         DeviceTest,
                         ::testing::Values(CallDriver::CallingThread, CallDriver::FanOut),
                         [](const auto& param_info) {
                             // Gives each instantiation a readable suffix instead of a numeric
                             // index.
                             return param_info.param == CallDriver::CallingThread ? "CallingThread"
                                                                                  : "FanOut";
                         });

/// Instructions of both kinds of waiter on one device.
using DeviceQueue = DeviceFixture;

// Mixes the two kinds of waiter, a keepalive spawned on the runtime and an execute on a thread of
// its own, with each in turn coming second.
TEST_F(DeviceQueue, KeepaliveAndCallingThreadQueueBehindEachOther) {
    struct Case {
        const char* name;
        bool keepalive_first;
    } cases[] = {{"caller behind the keepalive", true}, {"keepalive behind the caller", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        connector = kestravo_core::testing::FakeConnector::make();
        auto script = TransportScript::make();
        // The first reply takes 150 ms, so the second instruction is queued while the first holds
        // the device.
        script->expect_send("Q").reply("first\r\n", 150ms);
        script->expect_send("Q").reply("second\r\n", 5ms);
        connector->succeed("d1", script);
        auto device = create_device(kestravo_core::testing::test_device("d1", 300ms, 2s, 30s));

        auto keepalive = [&] {
            return runtime.spawn(device->keepalive_exchange(k_firmware, asio::use_awaitable));
        };
        auto caller = [&] {
            return std::async(std::launch::async, [&] { return device->execute(k_firmware); });
        };
        auto holding = [&] { return !script->sent().empty(); };
        std::future<DeviceResult> first = c.keepalive_first ? keepalive() : caller();
        // Spins until the first instruction has been sent, so the second surely starts behind it.
        while (!holding()) {
            std::this_thread::sleep_for(1ms);
        }
        std::future<DeviceResult> second = c.keepalive_first ? caller() : keepalive();

        EXPECT_EQ(text_of(TestRuntime::wait(std::move(first))), "first");
        EXPECT_EQ(text_of(TestRuntime::wait(std::move(second))), "second");
        EXPECT_EQ(connector->dials("d1"), 1u);
    }
}

/// Devices of one session whose connects take turns, one at a time.
class DeviceConnectTurns : public DeviceFixture {
protected:
    // bounded(1) lets only one connect proceed at a time, so a stalled dial keeps the turn until
    // its limit cuts it off.
    void SetUp() override { connector->bounded(1); }

    /// Starts a dial of "slow" that holds the only turn until its connect limit cuts it off.
    std::future<DeviceResult> hold_the_turn(std::chrono::milliseconds connect) {
        connector->stall("slow");
        slow_ = create_device(kestravo_core::testing::test_device("slow", connect, 1s, 30s));
        auto dialling = std::async(std::launch::async,
                                   [device = slow_] { return device->execute(k_firmware); });
        // Returns only after the connector has seen the slow dial, so that dial holds the turn
        // when the test goes on.
        EXPECT_TRUE(kestravo_test::wait_until([&] { return connector->dials("slow") == 1; }));
        return dialling;
    }

    std::shared_ptr<Device> slow_;
};

// The second dial waits while the first stalls out its 300 ms limit. Its own 200 ms limit
// starts only when its turn comes, so its 50 ms connect succeeds: it is not timed out by the
// time it spent in the queue.
TEST_F(DeviceConnectTurns, ConnectLimitStartsWhenTheDialsTurnComes) {
    auto script = TransportScript::make();
    script->expect_send("Q").reply("1.12\r\n");
    connector->succeed("next", script, 50ms);
    auto next = create_device(kestravo_core::testing::test_device("next", 200ms, 1s, 30s));

    std::future<DeviceResult> slow = hold_the_turn(300ms);
    // The next device waits about 300 ms for the turn, then connects in 50 ms, inside its own 200
    // ms limit.
    EXPECT_EQ(text_of(next->execute(k_firmware)), "1.12");
    EXPECT_EQ(text_of(TestRuntime::wait(std::move(slow))),
              "error: connect failed: connect timed out after 300ms");
    // Every turn has been given back once both dials have ended.
    EXPECT_EQ(connector->turns()->in_progress(), 0U);
}

// A dial waits for its turn at most ten times its connect limit, then fails saying why,
// without having dialled.
TEST_F(DeviceConnectTurns, DialThatGetsNoTurnInTimeFailsSayingWhy) {
    auto next = create_device(kestravo_core::testing::test_device("next", 20ms, 1s, 30s));
    // A 20 ms connect limit allows at most 200 ms of waiting for a turn, far less than the 1500 ms
    // the slow dial holds it.
    std::future<DeviceResult> slow = hold_the_turn(1500ms);
    EXPECT_EQ(text_of(next->execute(k_firmware)),
              "error: connect failed: no turn to connect within 200ms (connects in progress: 1, "
              "waiting: 0)");
    EXPECT_EQ(connector->dials("next"), 0U);
    // The queued dial left the queue when it gave up.
    EXPECT_EQ(connector->turns()->waiting(), 0U);
    (void)TestRuntime::wait(std::move(slow));
}

}  // namespace
