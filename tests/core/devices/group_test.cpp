/*
 * Tests `Group::fan_out`, which sends one instruction to every member device at once and returns
 * either the replies as (id, value) pairs in member order or a `GroupError` that lists each
 * failure in member order and keeps the replies that did arrive. Each device comes from the
 * fixture's `create_device`; its connection is a `TransportScript` handed to the fake connector
 * under the device id. The test then calls `fan_out` and checks the result, the bytes sent and the
 * dial counts. Later tests cover overlap: a device listed twice, two fan-outs from two threads,
 * and the hand-over hook on `CallerFanOut`.
 */
#include "devices/group.hpp"

#include "devices/caller_fan_out.hpp"
#include "devices/fakes/device_fixture.hpp"
#include "devices/fakes/fake_transport.hpp"
#include "support/enum_printing.hpp"

#include <gtest/gtest.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using kestravo_core::devices::Device;
using kestravo_core::devices::FanOutResult;
using kestravo_core::devices::Group;
using kestravo_core::devices::GroupError;
using kestravo_core::protocol::Text;
using kestravo_core::testing::DeviceFixture;
using kestravo_core::testing::k_firmware;
using kestravo_core::testing::TransportScript;
using namespace std::chrono_literals;

class GroupTest : public DeviceFixture {
protected:
    // Every test device gets a 500 ms connect limit, a 2 s exchange limit and a 30 s cold backoff.
    // `disabled` names fields the device refuses to send, without dialing.
    std::shared_ptr<Device> device(const std::string& id, std::vector<std::string> disabled = {}) {
        auto settings = kestravo_core::testing::test_device(id, 500ms, 2s, 30s);
        settings.disabled_fields = std::move(disabled);
        return create_device(std::move(settings));
    }

    /// A device that answers `reply` to one FIRMWARE read after `delay`.
    std::shared_ptr<Device> answering(const std::string& id,
                                      const std::string& reply,
                                      std::chrono::milliseconds delay = {}) {
        // The script expects the FIRMWARE wire text "Q" and answers one CRLF-terminated line after
        // `delay`. `succeed` gives this script to the device's first dial.
        auto script = TransportScript::make();
        script->expect_send("Q").reply(reply + "\r\n", delay);
        connector->succeed(id, script);
        return device(id);
    }

    static FanOutResult fan_out(const Group& group) { return group.fan_out(k_firmware); }

    // Only call this on a successful result whose values are all `Text`; `std::get` throws on any
    // other alternative.
    static std::vector<std::pair<std::string, std::string>> texts(const FanOutResult& result) {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& [id, value] : result.value()) {
            out.emplace_back(id, std::get<Text>(value).text);
        }
        return out;
    }
};

// Delays of 600, 400, 200 and 0 ms add up to 1.2 s if the members run one by one. Run together,
// they take about 0.6 s. The 1150 ms bound leaves slack for scheduling while still ruling out
// serial order.
TEST_F(GroupTest, MembersRunAtOnceAndRepliesFollowMemberOrder) {
    // Later members answer sooner, so finishing order is the reverse of member order.
    Group group("room", {answering("d1", "1.1", 600ms), answering("d2", "1.2", 400ms),
                         answering("d3", "1.3", 200ms), answering("d4", "1.4", 0ms)});
    auto started = std::chrono::steady_clock::now();
    FanOutResult result = fan_out(group);
    auto elapsed = std::chrono::steady_clock::now() - started;

    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(texts(result), (std::vector<std::pair<std::string, std::string>>{
                                 {"d1", "1.1"}, {"d2", "1.2"}, {"d3", "1.3"}, {"d4", "1.4"}}));
    // One after another would take 1.2 s; together, the slowest member's 0.6 s.
    EXPECT_GE(elapsed, 600ms);
    EXPECT_LT(elapsed, 1150ms);
}

TEST_F(GroupTest, EveryFailureIsListedInMemberOrder) {
    // `d` fails at once and `b` after 200 ms, yet the message lists b, c, d. This shows that order
    // follows membership, not finishing time.
    connector->fail("b", "refused", 200ms);  // fails last
    connector->fail("d", "unreachable");     // fails first
    Group group("room", {answering("a", "1.0"), device("b"), device("c", {"FIRMWARE"}), device("d"),
                         answering("e", "1.0", 50ms)});
    FanOutResult result = fan_out(group);
    ASSERT_FALSE(result.has_value());
    // A group failure is a `GroupError` inside the error variant; `answered` holds the members
    // that succeeded.
    const auto* failed = std::get_if<GroupError>(&result.error());
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->message(),
              "group `room`: `b`: connect failed: refused; "
              "`c`: `FIRMWARE` is disabled on this device (disabled_fields); "
              "`d`: connect failed: unreachable");
    // The members that could answer were asked all the same, and their replies are kept.
    std::vector<std::pair<std::string, std::string>> answered;
    for (const auto& [id, value] : failed->answered) {
        answered.emplace_back(id, std::get<Text>(value).text);
    }
    EXPECT_EQ(answered,
              (std::vector<std::pair<std::string, std::string>>{{"a", "1.0"}, {"e", "1.0"}}));
    EXPECT_EQ(connector->dials("a"), 1u);
    EXPECT_EQ(connector->dials("e"), 1u);
    // `c` is refused before any dial because FIRMWARE is in its `disabled_fields`.
    EXPECT_EQ(connector->dials("c"), 0u);
}

// With `auto_disable_after = 2`, calls 0 and 1 each send "Q" and get E10, and call 2 finds the
// field switched off and sends nothing. `a` answers all three calls, but each call still fails as
// a whole because `r` failed.
TEST_F(GroupTest, RefusalsInGroupCallsSwitchTheFieldOffForThatMember) {
    auto refusing = TransportScript::make();
    refusing->expect_send("Q").reply("E10\r\n").expect_send("Q").reply("E10\r\n");
    connector->succeed("r", refusing);
    auto settings = kestravo_core::testing::test_device("r", 500ms, 2s, 30s);
    settings.auto_disable_after = 2;
    auto r = create_device(std::move(settings));
    auto answering_twice = TransportScript::make();
    for (int i = 0; i < 3; ++i) {
        answering_twice->expect_send("Q").reply("1.0\r\n");
    }
    connector->succeed("a", answering_twice);
    Group group("room", {device("a"), r});

    for (int call = 0; call < 3; ++call) {
        SCOPED_TRACE(call);
        FanOutResult result = fan_out(group);
        ASSERT_FALSE(result.has_value());
        const auto* failed = std::get_if<GroupError>(&result.error());
        ASSERT_NE(failed, nullptr);
        EXPECT_EQ(failed->message(),
                  call < 2 ? "group `room`: `r`: device refused `FIRMWARE` with E10: "
                             "unrecognized command"
                           : "group `room`: `r`: `FIRMWARE` is disabled on this device "
                             "(repeated refusals)");
    }
    EXPECT_EQ(refusing->sent().size(), 2u) << "nothing is sent once it is off";
    EXPECT_EQ(answering_twice->sent().size(), 3u);
}

// Both entries share one device, so the two reads run one after the other over its single
// connection. There are two sends but one dial, and each reply is tagged with the same id.
TEST_F(GroupTest, DeviceListedTwiceIsAskedTwiceOneAfterTheOther) {
    auto script = TransportScript::make();
    script->expect_send("Q").reply("1\r\n", 20ms).expect_send("Q").reply("2\r\n", 20ms);
    connector->succeed("d1", script);
    auto d1 = device("d1");
    Group group("twice", {d1, d1});
    FanOutResult result = fan_out(group);
    ASSERT_TRUE(result.has_value());
    ASSERT_EQ(result->size(), 2u);
    EXPECT_EQ((*result)[0].first, "d1");
    EXPECT_EQ((*result)[1].first, "d1");
    EXPECT_EQ(script->sent().size(), 2u);
    EXPECT_EQ(connector->dials("d1"), 1u);
}

// An empty member list is a success with no pairs, not an error.
TEST_F(GroupTest, EmptyGroupGivesAnEmptyList) {
    Group group("nobody", {});
    FanOutResult result = fan_out(group);
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->empty());
}

TEST_F(GroupTest, OverlappingFanOutsFromTwoThreadsBothFinish) {
    // Each device answers two reads; the groups list them in opposite orders, so each fan-out
    // holds some lock the other one queues for.
    std::vector<std::shared_ptr<Device>> devices;
    for (const char* id : {"a", "b", "c"}) {
        auto script = TransportScript::make();
        script->expect_send("Q").reply(std::string(id) + "1\r\n", 30ms);
        script->expect_send("Q").reply(std::string(id) + "2\r\n", 30ms);
        connector->succeed(id, script);
        devices.push_back(device(id));
    }
    Group forward("forward", {devices[0], devices[1], devices[2]});
    Group backward("backward", {devices[2], devices[1], devices[0]});

    // A hung `std::async` task would block its future's destructor, so a deadlock is caught by a
    // timed wait and then `abort`.
    std::future<FanOutResult> other =
        std::async(std::launch::async, [&] { return fan_out(backward); });
    FanOutResult mine = fan_out(forward);
    if (other.wait_for(20s) != std::future_status::ready) {
        ADD_FAILURE() << "the other fan-out never finished";
        std::abort();  // a deadlock cannot be unwound
    }
    FanOutResult theirs = other.get();
    ASSERT_TRUE(mine.has_value());
    ASSERT_TRUE(theirs.has_value());
    // Each device gave one of its replies to each fan-out, in that fan-out's member order.
    auto forward_texts = texts(mine);
    auto backward_texts = texts(theirs);
    ASSERT_EQ(forward_texts.size(), 3u);
    ASSERT_EQ(backward_texts.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& [id, text] = forward_texts[i];
        // `backward` lists the devices in reverse, so its entry `2 - i` is the same device as
        // forward entry `i`. For example, i = 0 pairs "a" with backward index 2.
        const auto& [other_id, other_text] = backward_texts[2 - i];
        EXPECT_EQ(id, devices[i]->id());
        EXPECT_EQ(other_id, id);
        std::set<std::string> both{text, other_text};
        // Which fan-out got reply 1 and which got reply 2 depends on who took the device first.
        // Only the pair as a set is fixed.
        EXPECT_EQ(both, (std::set<std::string>{id + "1", id + "2"}));
    }
    // Three dials for six reads shows each device connected once and served both fan-outs.
    EXPECT_EQ(connector->dials("a") + connector->dials("b") + connector->dials("c"), 3u);
}

/// Holds the thread that hands something over to a fan-out, right after it did, until the
/// test lets it go.
struct HeldHandover {
    // These are statics because the hook is a plain function with no state of its own. The test
    // thread and the held runtime thread meet only here.
    static inline std::mutex mutex;
    static inline std::condition_variable changed;
    static inline bool held = false;
    static inline bool let_go = false;

    // The hook marks itself held, wakes the test, then blocks the handing thread until `let_go` is
    // set.
    static void hold() {
        std::unique_lock lock(mutex);
        held = true;
        changed.notify_all();
        changed.wait(lock, [] { return let_go; });
    }
};

TEST_F(GroupTest, AHandOverIsCompleteBeforeTheHandingThreadLetsGoOfTheFanOut) {
    // A member fails to dial on a runtime thread, which is held right after its hand-over.
    // The fan-out must be able to take it, finish and return meanwhile: once the hand-over
    // is visible, the handing thread may touch nothing of the fan-out (its wake-up descriptor
    // included), which may be gone by then and its descriptor number reused.
    connector->fail("a", "refused");
    Group group("solo", {device("a")});
    // The hook is installed before the fan-out starts and cleared only after it has returned.
    kestravo_core::devices::CallerFanOut::after_hand_over_for_tests = &HeldHandover::hold;
    auto fan_out = std::async(std::launch::async,
                              [&] { return group.fan_out(kestravo_core::testing::k_firmware); });
    // The fan-out must return within 5 s while the handing thread is still parked inside the hook.
    const bool returned_while_held = fan_out.wait_for(5s) == std::future_status::ready;
    int reused = -1;
    if (returned_while_held) {
        // A fresh eventfd may get the number the fan-out just closed. A late write from the
        // released thread would then make it readable.
        reused = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    }
    {
        std::unique_lock lock(HeldHandover::mutex);
        // The hold is released only after the hook has actually run, so the check above really
        // happened during the hold.
        ASSERT_TRUE(HeldHandover::changed.wait_for(lock, 10s, [] { return HeldHandover::held; }));
        HeldHandover::let_go = true;
        HeldHandover::changed.notify_all();
    }
    FanOutResult result = fan_out.get();
    kestravo_core::devices::CallerFanOut::after_hand_over_for_tests = nullptr;

    EXPECT_TRUE(returned_while_held) << "the fan-out waited for the handing thread";
    if (reused >= 0) {
        std::this_thread::sleep_for(50ms);  // room for a stray late write to land
        std::uint64_t written = 0;
        // A non-blocking read of an eventfd whose counter is zero returns -1 (EAGAIN). A value
        // here means something wrote to the reused descriptor.
        EXPECT_EQ(::read(reused, &written, sizeof written), -1) << "a late wake-up landed in it";
        ::close(reused);
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(std::get<GroupError>(result.error()).message(),
              "group `solo`: `a`: connect failed: refused");
}

}  // namespace
