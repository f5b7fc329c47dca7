// A runtime's wait for a live SSH connection, against the recorder simulator on 127.0.0.1.

#include "descriptors_in_use.hpp"
#include "devices/device.hpp"
#include "devices/fakes/test_runtime.hpp"
#include "devices/transport/ssh/library.hpp"
#include "devices/transport/ssh/ssh_connector.hpp"
#include "protocol/catalogue.hpp"
#include "protocol/reply_value.hpp"
#include "sim_process.hpp"

#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using kestravo_core::devices::Device;
using kestravo_core::devices::DeviceResult;
using kestravo_core::testing::TestRuntime;

// An error becomes text too, prefixed with "error: ", so a failed exchange shows up as a mismatch
// in EXPECT_EQ instead of dereferencing an empty result.
std::string text_of(const DeviceResult& result) {
    return result ? kestravo_core::protocol::text_form(*result)
                  : "error: " + result.error().message();
}

// The keepalive waits for its replies on the runtime. With every descriptor of the process in
// use, that wait still works: the connection is neither lost nor replaced.
TEST(ConnectionWait, OutOfDescriptorsTheRuntimesWaitKeepsTheConnection) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers need descriptors of their own";
#endif
    kestravo_core::devices::transport::ssh::initialize_library();
    std::string why_not;
    // The simulator runs one device with the id "plain". When it cannot start, why_not holds the
    // reason and the test is skipped, not failed.
    auto sim = kestravo_test::SimProcess::start(
        nlohmann::json{{"devices", nlohmann::json::array({{{"id", "plain"}}})}}, why_not);
    if (!sim) {
        GTEST_SKIP() << "no simulator: " << why_not;
    }
    TestRuntime runtime;
    kestravo_core::config::DeviceConfig settings =
        kestravo_core::testing::test_device("plain", 10s, 10s, 30s);
    // The simulator picks the port per device, so it is read back from the running process.
    settings.port = sim->port("plain");
    settings.username = "admin";
    settings.password = kestravo_core::util::SecretText("extron");
    auto device =
        Device::create(settings, runtime.executor(),
                       std::make_shared<kestravo_core::devices::transport::ssh::SshConnector>());
    const auto firmware = kestravo_core::protocol::read_instruction(
        *kestravo_core::protocol::lookup_read_field("firmware"));
    // This first exchange opens the connection while descriptors are still free. Every later
    // exchange must reuse it, since none can be opened afterwards.
    ASSERT_EQ(text_of(runtime.run(device->keepalive_exchange(firmware, asio::use_awaitable))),
              "1.12");

    std::vector<std::string> replies;
    {
        // Scoped to these braces, so the descriptors are released and the limit restored before
        // the final execute and the connection count.
        const kestravo_test::DescriptorsInUse in_use;
        ASSERT_EQ(in_use.failure(), "");
        // EMFILE shows the fill stopped at the per-process limit, the state under test, and not
        // for some other reason.
        EXPECT_EQ(in_use.open_errno(), EMFILE);
        // Five rounds: any one that tried to open a descriptor, as a reconnect would, would fail
        // and break the all-"1.12" check below.
        for (int i = 0; i < 5; ++i) {
            replies.push_back(
                text_of(runtime.run(device->keepalive_exchange(firmware, asio::use_awaitable))));
        }
    }

    EXPECT_EQ(replies, std::vector<std::string>(5, "1.12"));
    // Run outside the runtime, after the descriptors are back, on the same device object.
    EXPECT_EQ(text_of(device->execute(firmware)), "1.12");
    // Still the first connection: the simulator saw one.
    EXPECT_EQ(sim->counters("plain").at("connections"), 1);
}

}  // namespace
