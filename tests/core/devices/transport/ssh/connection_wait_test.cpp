// A runtime's wait for a live SSH connection, against the recorder simulator on 127.0.0.1.

#include "devices/device.hpp"
#include "devices/fakes/test_runtime.hpp"
#include "devices/transport/ssh/library.hpp"
#include "devices/transport/ssh/ssh_connector.hpp"
#include "protocol/catalogue.hpp"
#include "protocol/reply_value.hpp"
#include "sim_process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using kestravo_core::devices::Device;
using kestravo_core::devices::DeviceResult;
using kestravo_core::testing::TestRuntime;

std::string text_of(const DeviceResult& result) {
    return result ? kestravo_core::protocol::text_form(*result)
                  : "error: " + result.error().message();
}

// The keepalive waits for its replies on the runtime. With every descriptor of the process in
// use, that wait still works: the connection is neither lost nor replaced.
TEST(ConnectionWait, OutOfDescriptorsTheRuntimesWaitKeepsTheConnection) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers need descriptors of their own";
#else
    kestravo_core::devices::transport::ssh::initialize_library();
    std::string why_not;
    auto sim = kestravo_test::SimProcess::start(
        nlohmann::json{{"devices", nlohmann::json::array({{{"id", "plain"}}})}}, why_not);
    if (!sim) {
        GTEST_SKIP() << "no simulator: " << why_not;
    }
    TestRuntime runtime;
    kestravo_core::config::DeviceConfig settings =
        kestravo_core::testing::test_device("plain", 10s, 10s, 30s);
    settings.port = sim->port("plain");
    settings.username = "admin";
    settings.password = kestravo_core::util::SecretText("extron");
    auto device =
        Device::create(settings, runtime.executor(),
                       std::make_shared<kestravo_core::devices::transport::ssh::SshConnector>());
    const auto firmware = kestravo_core::protocol::read_instruction(
        *kestravo_core::protocol::lookup_read_field("firmware"));
    ASSERT_EQ(text_of(runtime.run(device->keepalive_exchange(firmware))), "1.12");

    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
    int highest = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        highest = std::max(highest, std::stoi(entry.path().filename().string()));
    }
    rlimit lowered = original;
    lowered.rlim_cur = static_cast<rlim_t>(highest) + 16;
    ASSERT_LE(lowered.rlim_cur, original.rlim_cur) << "the limit is already too low to test";
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    std::vector<int> fillers;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
        fillers.push_back(fd);
    }
    const int open_errno = errno;
    std::vector<std::string> replies;
    for (int i = 0; i < 5; ++i) {
        replies.push_back(text_of(runtime.run(device->keepalive_exchange(firmware))));
    }
    for (int fd : fillers) {
        ::close(fd);
    }
    ::setrlimit(RLIMIT_NOFILE, &original);

    EXPECT_EQ(open_errno, EMFILE);
    EXPECT_EQ(replies, std::vector<std::string>(5, "1.12"));
    EXPECT_EQ(text_of(device->execute(firmware)), "1.12");
    // Still the first connection: the simulator saw one.
    EXPECT_EQ(sim->counters("plain").at("connections"), 1);
#endif
}

}  // namespace
