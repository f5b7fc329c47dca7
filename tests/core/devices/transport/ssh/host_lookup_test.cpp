// Host lookups that the caller can abandon: a lookup that never returns must hold up neither
// the caller nor the teardown of the caller's io_context.

#include "devices/transport/ssh/host_lookup.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using kestravo_core::devices::transport::ssh::Addresses;
using kestravo_core::devices::transport::ssh::ConnectFailure;
using kestravo_core::devices::transport::ssh::look_up;
using kestravo_core::devices::transport::ssh::LookupResult;
using kestravo_core::devices::transport::ssh::system_lookup;

/// A blocking lookup the test holds until it lets go, then answers with `answer`. A plain
/// function pointer stands in for getaddrinfo, so its state is global.
struct HeldLookup {
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    bool entered = false;
    bool returned = false;
    std::optional<LookupResult> answer;
    std::string host_seen;

    static HeldLookup& instance() {
        static HeldLookup held;
        return held;
    }
    void reset(LookupResult result) {
        std::lock_guard lock(mutex);
        released = entered = returned = false;
        answer = std::move(result);
        host_seen.clear();
    }
    void release() {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
    /// Waits (bounded, so that a fault fails instead of hanging) for `flag`.
    bool wait_for(bool HeldLookup::*flag) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 30s, [&] { return this->*flag; });
    }

    static LookupResult lookup(const std::string& host, std::uint16_t port) {
        HeldLookup& self = instance();
        std::unique_lock lock(self.mutex);
        self.host_seen = host + ":" + std::to_string(port);
        self.entered = true;
        self.changed.notify_all();
        self.changed.wait(lock, [&] { return self.released; });
        LookupResult result = *self.answer;
        // Set last, after every use of the test's state: the thread may end any time later.
        self.returned = true;
        self.changed.notify_all();
        return result;
    }
};

LookupResult never_called(const std::string& host, std::uint16_t) {
    ADD_FAILURE() << "a numeric address was looked up: " << host;
    return std::unexpected(ConnectFailure::unresolvable());
}

asio::ip::tcp::endpoint endpoint(const char* address, std::uint16_t port) {
    return {asio::ip::make_address(address), port};
}

/// Runs one lookup on a strand of a fresh io_context, raced against `limit` the way the
/// device layer races a connect. Empty when the limit won.
std::optional<LookupResult> run_look_up(
    const std::string& host,
    kestravo_core::devices::transport::ssh::BlockingLookup lookup,
    std::chrono::milliseconds limit = 20s) {
    using namespace asio::experimental::awaitable_operators;
    asio::io_context io;
    std::optional<LookupResult> result;
    asio::co_spawn(
        asio::make_strand(io),
        [&]() -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor, limit);
            auto outcome =
                co_await (look_up(host, 22023, lookup) || timer.async_wait(asio::use_awaitable));
            if (outcome.index() == 0) {
                result.emplace(std::move(std::get<0>(outcome)));
            }
        },
        asio::detached);
    io.run();
    return result;
}

TEST(HostLookupTest, AnswersOfTheLookupReachTheCaller) {
    const Addresses both{endpoint("127.0.0.1", 22023), endpoint("::1", 22023)};
    struct {
        const char* name;
        LookupResult answer;
        std::string expected;
    } cases[] = {
        {"addresses in order", both, "127.0.0.1:22023 [::1]:22023"},
        {"no address", std::unexpected(ConnectFailure::unresolvable()),
         "could not resolve to any address"},
        {"out of descriptors", std::unexpected(ConnectFailure::system(EMFILE)),
         "Too many open files (os error 24); raise the open-file limit (ulimit -n)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HeldLookup& held = HeldLookup::instance();
        held.reset(c.answer);
        // Released while the caller already waits, so the answer crosses threads.
        std::thread releaser([&held] {
            held.wait_for(&HeldLookup::entered);
            held.release();
        });
        auto result = run_look_up("recorder.example", &HeldLookup::lookup);
        releaser.join();
        ASSERT_TRUE(result) << "the lookup's answer never reached the caller";
        std::string seen;
        if (*result) {
            std::ostringstream addresses;
            for (const auto& address : **result) {
                addresses << (addresses.tellp() > 0 ? " " : "") << address;
            }
            seen = addresses.str();
        } else {
            seen = result->error().message();
        }
        EXPECT_EQ(seen, c.expected);
        EXPECT_EQ(held.host_seen, "recorder.example:22023");
        EXPECT_TRUE(held.wait_for(&HeldLookup::returned));
    }
}

TEST(HostLookupTest, NumericAddressesNeedNoLookup) {
    struct {
        const char* host;
        asio::ip::tcp::endpoint expected;
    } cases[] = {
        {"127.0.0.1", endpoint("127.0.0.1", 22023)},
        {"::1", endpoint("::1", 22023)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        auto result = run_look_up(c.host, &never_called);
        ASSERT_TRUE(result);
        ASSERT_TRUE(*result);
        EXPECT_EQ(**result, Addresses{c.expected});
    }
}

// The caller's deadline passes while the lookup hangs: the caller gets its answer (nothing)
// at once, its io_context goes away, and the lookup ending later touches none of it. A
// lookup that held the caller or the io_context's teardown would never be released here.
TEST(HostLookupTest, AbandonedLookupHoldsNeitherTheCallerNorTheTeardown) {
    HeldLookup& held = HeldLookup::instance();
    held.reset(Addresses{endpoint("127.0.0.1", 22023)});
    auto abandoned = std::async(std::launch::async, [] {
        return run_look_up("hanging.example", &HeldLookup::lookup, 50ms);
    });
    const bool finished = abandoned.wait_for(30s) == std::future_status::ready;
    held.release();  // only now: a teardown that waited for the lookup has failed above
    ASSERT_TRUE(finished) << "the caller or its io_context waited for the lookup";
    EXPECT_FALSE(abandoned.get()) << "the deadline passed first; there is no answer";
    // The lookup thread ends on its own and must find nobody to deliver to (ASan and TSan
    // see it if it touches the io_context that is gone).
    EXPECT_TRUE(held.wait_for(&HeldLookup::returned));
    // Give the thread the moment it needs to finish, so that a stray delivery happens while
    // the sanitizers still watch.
    std::this_thread::sleep_for(100ms);
}

// The io_context is destroyed while the caller still waits, as a runtime torn down under a
// dial does: the waiting frame is destroyed without resuming.
TEST(HostLookupTest, IoContextDestroyedUnderAWaitingCaller) {
    HeldLookup& held = HeldLookup::instance();
    held.reset(Addresses{endpoint("127.0.0.1", 22023)});
    bool resumed = false;
    auto teardown = std::async(std::launch::async, [&resumed, &held] {
        asio::io_context io;
        asio::co_spawn(
            asio::make_strand(io),
            [&resumed]() -> asio::awaitable<void> {
                (void)co_await look_up("hanging.example", 22023, &HeldLookup::lookup);
                resumed = true;
            },
            asio::detached);
        io.poll();
        held.wait_for(&HeldLookup::entered);
        io.poll();
        // io goes out of scope with the caller suspended in the lookup.
    });
    const bool finished = teardown.wait_for(30s) == std::future_status::ready;
    held.release();
    ASSERT_TRUE(finished) << "destroying the io_context waited for the lookup";
    teardown.get();
    EXPECT_FALSE(resumed);
    EXPECT_TRUE(held.wait_for(&HeldLookup::returned));
    // Give the thread the moment it needs to finish, so that a stray delivery happens while
    // the sanitizers still watch.
    std::this_thread::sleep_for(100ms);
}

TEST(HostLookupTest, SystemResolver) {
    auto local = system_lookup("localhost", 22023);
    ASSERT_TRUE(local) << local.error().message();
    ASSERT_FALSE(local->empty());
    for (const auto& address : *local) {
        EXPECT_TRUE(address.address().is_loopback()) << address;
        EXPECT_EQ(address.port(), 22023);
    }
    auto missing = system_lookup("no-such-recorder.invalid", 22023);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "could not resolve to any address");
}

}  // namespace
