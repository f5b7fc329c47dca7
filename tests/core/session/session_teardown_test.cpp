/*
 * Tears down a session while three eager devices are caught in different states, using a scripted
 * fake connector and fake transports. The registry and SIS keepalive run on a two-thread runtime.
 * The test waits until each device has reached its state, then hooks each transport's destruction
 * to note whether the io_context was still running. It then calls Kestravo::tear_down with a 5 s
 * limit and checks four things: both connections closed before the runtime stopped, the pending
 * dial and exchange were cancelled, teardown returned within its limit, and the parts report
 * closed.
 */
#include "devices/fakes/fake_connector.hpp"
#include "devices/fakes/fake_transport.hpp"
#include "devices/fakes/test_runtime.hpp"
#include "python_binding/session_state.hpp"
#include "support/wait_until.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using kestravo::python_binding::Kestravo;
using kestravo_core::testing::FakeConnector;
using kestravo_core::testing::TransportScript;
using namespace std::chrono_literals;

TEST(SessionTeardown, KeepaliveEndsThenConnectionsCloseWhileTheRuntimeRuns) {
    // Three eager devices at teardown: one asleep between keepalive exchanges, one in the
    // middle of a dial, one in the middle of an exchange.
    auto connector = FakeConnector::make();
    // The asleep device gets a reply to its first keepalive query, so its task goes on to an
    // hour-long sleep.
    auto asleep = TransportScript::make();
    asleep->expect_send("Q").reply("1.0\r\n");
    auto exchanging = TransportScript::make();
    // No reply ever comes to the exchanging device's query, which holds that device mid-exchange.
    exchanging->expect_send("Q").stall();
    // Sets the connector's answer for each device: asleep and exchanging dial through to their
    // scripts, while the dial for dialling never completes.
    connector->succeed("asleep", asleep).stall("dialling").succeed("exchanging", exchanging);

    kestravo_core::config::ResolvedConfig config;
    for (const char* id : {"asleep", "dialling", "exchanging"}) {
        // Hour-long keepalive and retry intervals mean no device starts a second attempt while the
        // test runs.
        auto device = kestravo_core::testing::test_device(id, 1h, 1h, 30s);
        device.eager = true;
        device.sis_keepalive = 1h;
        device.eager_retry = 1h;
        config.devices.push_back(std::move(device));
    }

    Kestravo parts;
    parts.runtime = kestravo_core::runtime::Runtime::create(2).value();
    asio::io_context& context = parts.runtime->context();
    parts.registry = std::make_unique<kestravo_core::devices::Registry>(
        config, context.get_executor(), connector);
    parts.sis_keepalive = std::make_unique<kestravo_core::devices::SisKeepalive>(
        kestravo_core::devices::SisKeepalive::start(parts.runtime->executor(),
                                                    parts.registry->devices()));
    // Each condition marks one state: asleep sent a query, dialling was dialled once, and
    // exchanging sent a query.
    ASSERT_TRUE(kestravo_test::wait_until([&] {
        return !asleep->sent().empty() && connector->dials("dialling") == 1 &&
               !exchanging->sent().empty();
    }));
    // Let the first device's task reach its sleep.
    std::this_thread::sleep_for(20ms);

    struct Closed {
        std::string id;
        bool runtime_running;
    };
    std::mutex mutex;
    std::vector<Closed> closed;
    // Only two scripts are hooked, because the dialling device never received a transport.
    for (auto [id, script] : {std::pair{"asleep", asleep}, std::pair{"exchanging", exchanging}}) {
        script->on_destroyed([&, id = std::string(id)] {
            std::lock_guard lock(mutex);
            // Reads context.stopped() at the moment the transport is destroyed; true there would
            // mean the connection outlived the runtime's run.
            closed.push_back({id, !context.stopped()});
        });
    }

    const auto started = std::chrono::steady_clock::now();
    // The 5 s limit is tear_down's bound; took must come in under it.
    parts.tear_down(5s);
    const auto took = std::chrono::steady_clock::now() - started;

    // The destruction callbacks may have run on worker threads, so closed is read under the same
    // mutex they used.
    std::lock_guard lock(mutex);
    ASSERT_EQ(closed.size(), 2u) << "every connection is closed by the time teardown returns";
    for (const Closed& entry : closed) {
        SCOPED_TRACE(entry.id);
        EXPECT_TRUE(entry.runtime_running) << "closed after the runtime stopped";
    }
    // Every task ended where it was: asleep, dialling, exchanging.
    EXPECT_EQ(connector->cancelled_dials(), 1u);
    EXPECT_TRUE(exchanging->cancelled());
    EXPECT_LT(took, 5s);
    EXPECT_TRUE(parts.closed());
}

}  // namespace
