#include "devices/group.hpp"

#include "devices/fakes/device_fixture.hpp"
#include "devices/fakes/fake_transport.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using kestravo_core::devices::Device;
using kestravo_core::devices::FanOutResult;
using kestravo_core::devices::Group;
using kestravo_core::devices::GroupError;
using kestravo_core::devices::InternalError;
using kestravo_core::protocol::Text;
using kestravo_core::testing::DeviceFixture;
using kestravo_core::testing::k_firmware;
using kestravo_core::testing::TransportScript;
using namespace std::chrono_literals;

class GroupTest : public DeviceFixture {
protected:
    std::shared_ptr<Device> device(const std::string& id, std::vector<std::string> disabled = {}) {
        auto settings = kestravo_core::testing::test_device(id, 500ms, 2s, 30s);
        settings.disabled_fields = std::move(disabled);
        return create_device(std::move(settings));
    }

    /// A device that answers `reply` to one FIRMWARE read after `delay`.
    std::shared_ptr<Device> answering(const std::string& id,
                                      const std::string& reply,
                                      std::chrono::milliseconds delay = {}) {
        auto script = TransportScript::make();
        script->expect_send("Q").reply(reply + "\r\n", delay);
        connector->succeed(id, script);
        return device(id);
    }

    FanOutResult fan_out(const Group& group) { return runtime.run(group.fan_out(k_firmware)); }

    static std::vector<std::pair<std::string, std::string>> texts(const FanOutResult& result) {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& [id, value] : result.value()) {
            out.emplace_back(id, std::get<Text>(value).text);
        }
        return out;
    }
};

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
    connector->fail("b", "refused", 200ms);  // fails last
    connector->fail("d", "unreachable");     // fails first
    Group group("room", {answering("a", "1.0"), device("b"), device("c", {"FIRMWARE"}),
                         device("d"), answering("e", "1.0", 50ms)});
    FanOutResult result = fan_out(group);
    ASSERT_FALSE(result.has_value());
    const auto* failed = std::get_if<GroupError>(&result.error());
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->message(),
              "group `room`: `b`: connect failed: refused; "
              "`c`: `FIRMWARE` is disabled on this device (disabled_fields); "
              "`d`: connect failed: unreachable");
    // The members that could answer were asked all the same.
    EXPECT_EQ(connector->dials("a"), 1u);
    EXPECT_EQ(connector->dials("e"), 1u);
    EXPECT_EQ(connector->dials("c"), 0u);
}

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

TEST_F(GroupTest, EmptyGroupGivesAnEmptyList) {
    Group group("nobody", {});
    FanOutResult result = fan_out(group);
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->empty());
}

}  // namespace
