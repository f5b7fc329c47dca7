/*
 * Tests `Registry`, built from a `ResolvedConfig`, a runtime executor and a fake connector. `find`
 * takes an exact id and yields a device pointer, a group pointer or `std::monostate`. Ids are
 * listed in configuration order, groups hold the same device objects the registry lists, and
 * building the registry dials nothing. `TestRuntime` is declared first so its threads outlive the
 * registry.
 */
#include "devices/registry.hpp"

#include "devices/fakes/fake_connector.hpp"
#include "devices/fakes/test_runtime.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kestravo_core::config::ResolvedConfig;
using kestravo_core::devices::Device;
using kestravo_core::devices::Group;
using kestravo_core::devices::Registry;
using kestravo_core::testing::FakeConnector;
using kestravo_core::testing::TestRuntime;
using namespace std::chrono_literals;

// The ids are neither sorted nor uniformly cased, and `hall` lists `alpha` twice. This exposes any
// sorting, case folding or duplicate copying.
ResolvedConfig three_devices_two_groups() {
    ResolvedConfig config;
    for (const char* id : {"zeta", "alpha", "Mid"}) {
        config.devices.push_back(kestravo_core::testing::test_device(id, 1s, 1s, 30s));
    }
    config.groups.push_back({"hall", {"alpha", "zeta", "alpha"}});
    config.groups.push_back({"all", {"zeta", "alpha", "Mid"}});
    return config;
}

TEST(Registry, FindsDevicesAndGroupsByExactId) {
    TestRuntime runtime;
    auto connector = FakeConnector::make();
    Registry registry(three_devices_two_groups(), runtime.executor(), connector);

    auto found_device = registry.find("alpha");
    auto device = std::get_if<std::shared_ptr<Device>>(&found_device);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ((*device)->id(), "alpha");
    auto found_group = registry.find("hall");
    auto group = std::get_if<std::shared_ptr<Group>>(&found_group);
    ASSERT_NE(group, nullptr);
    EXPECT_EQ((*group)->id(), "hall");

    // Case changes, a trailing space, the empty string and a group id with a suffix must all miss.
    for (const char* missing : {"ALPHA", "mid", "alpha ", "", "hall2"}) {
        SCOPED_TRACE(missing);
        EXPECT_TRUE(std::holds_alternative<std::monostate>(registry.find(missing)));
    }
    EXPECT_EQ(connector->dials("alpha") + connector->dials("zeta") + connector->dials("Mid"), 0u)
        << "building the registry connects nothing";
}

TEST(Registry, ListsInConfigurationOrderAndSharesDevicesWithGroups) {
    TestRuntime runtime;
    Registry registry(three_devices_two_groups(), runtime.executor(), FakeConnector::make());
    EXPECT_EQ(registry.device_ids(), (std::vector<std::string>{"zeta", "alpha", "Mid"}));
    EXPECT_EQ(registry.group_ids(), (std::vector<std::string>{"hall", "all"}));

    auto devices = registry.devices();
    ASSERT_EQ(devices.size(), 3u);
    auto hall = std::get<std::shared_ptr<Group>>(registry.find("hall"));
    ASSERT_EQ(hall->members().size(), 3u);
    // `devices()` follows configuration order, so index 1 is `alpha` and index 0 is `zeta`.
    EXPECT_EQ(hall->members()[0], devices[1]);
    EXPECT_EQ(hall->members()[1], devices[0]);
    EXPECT_EQ(hall->members()[2], devices[1]) << "a device listed twice is the same device";
}

TEST(Registry, DroppingItReleasesEveryDevice) {
    TestRuntime runtime;
    std::weak_ptr<Device> watched;
    {
        Registry registry(three_devices_two_groups(), runtime.executor(), FakeConnector::make());
        watched = std::get<std::shared_ptr<Device>>(registry.find("zeta"));
        EXPECT_FALSE(watched.expired());
    }
    // The weak pointer expires only if nothing the registry built, including its groups, still
    // owns the device.
    EXPECT_TRUE(watched.expired());
}

}  // namespace
