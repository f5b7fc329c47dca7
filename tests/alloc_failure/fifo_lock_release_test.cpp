// Releasing a device's exchange lock happens in destructors, so it must not fail: with every
// allocation of the releasing thread failing, the next waiter is still granted the lock, of
// whatever kind it is.

#include "devices/device.hpp"
#include "devices/fakes/fake_connector.hpp"
#include "devices/fakes/fake_transport.hpp"
#include "devices/fakes/test_instructions.hpp"
#include "devices/fakes/test_runtime.hpp"
#include "devices/group.hpp"
#include "failing_allocator.hpp"
#include "runtime/fifo_lock.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace {

using kestravo_core::runtime::FifoLock;
using namespace std::chrono_literals;

// Polls once a millisecond for up to ten seconds and returns the last check, so a state that never
// comes fails the assertion instead of hanging the test.
template <class Predicate>
bool wait_until(Predicate reached) {
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (!reached() && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(1ms);
    }
    return reached();
}

// The flag is set only after the lock is granted. The guard is destroyed when the coroutine ends,
// which releases the lock again.
asio::awaitable<void> take(FifoLock& lock, std::atomic<bool>& granted) {
    FifoLock::Guard guard = co_await lock.lock();
    granted = true;
}

TEST(FifoLockRelease, GrantsACoroutineWithoutAllocating) {
    asio::io_context context;
    auto work = asio::make_work_guard(context);
    std::thread runtime_thread([&] { context.run(); });
    FifoLock lock;
    std::optional<FifoLock::Guard> holder = lock.try_lock();
    ASSERT_TRUE(holder);
    std::atomic<bool> granted{false};
    asio::co_spawn(asio::make_strand(context), take(lock, granted), asio::detached);
    // Waiting for exactly one queued waiter makes sure the release below has someone to hand the
    // lock to.
    ASSERT_TRUE(wait_until([&] { return lock.waiting() == 1; }));

    {
        // Only this thread's allocations fail, and only around the release. The runtime thread
        // that resumes the coroutine allocates normally.
        kestravo_test::FailingAllocations failing;
        holder.reset();
    }
    EXPECT_TRUE(wait_until([&] { return granted.load(); }));
    EXPECT_TRUE(wait_until([&] { return lock.try_lock().has_value(); }))
        << "the coroutine's guard released the lock again";
    // The work guard is dropped before `stop`, so `run` can return and the thread can be joined.
    work.reset();
    context.stop();
    runtime_thread.join();
}

TEST(FifoLockRelease, GrantsAFanOutMemberWithoutAllocating) {
    kestravo_core::testing::TestRuntime runtime;
    auto connector = kestravo_core::testing::FakeConnector::make();
    auto script = kestravo_core::testing::TransportScript::make();
    script->expect_send("Q").reply("1.0\r\n");
    connector->succeed("d1", script);
    auto device = kestravo_core::devices::Device::create(
        kestravo_core::testing::test_device("d1", 2s, 2s, 30s), runtime.executor(), connector);
    kestravo_core::devices::Group group("g", {device});

    // The test thread holds the device's exchange lock, so the fan-out's one member has to queue
    // behind it.
    std::optional<FifoLock::Guard> holder = device->exchange_lock().try_lock();
    ASSERT_TRUE(holder);
    // `fan_out` runs on its own thread, so the test thread stays free to release the lock and then
    // wait on the future with a limit.
    auto fan_out = std::async(std::launch::async,
                              [&] { return group.fan_out(kestravo_core::testing::k_firmware); });
    ASSERT_TRUE(wait_until([&] { return device->exchange_lock().waiting() == 1; }));

    {
        kestravo_test::FailingAllocations failing;
        holder.reset();
    }
    ASSERT_EQ(fan_out.wait_for(10s), std::future_status::ready);
    auto result = fan_out.get();
    ASSERT_TRUE(result.has_value());
    // The script expects one `Q` exchange, and the device must have dialled exactly once to serve
    // it.
    EXPECT_EQ(connector->dials("d1"), 1u);
}

}  // namespace
