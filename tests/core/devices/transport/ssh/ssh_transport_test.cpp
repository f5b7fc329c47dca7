// The SSH connector and transport against the recorder simulator on 127.0.0.1.

#include "descriptors_in_use.hpp"
#include "devices/transport/ssh/library.hpp"
#include "devices/transport/ssh/ssh_connector.hpp"
#include "sim_process.hpp"
#include "support/log_capture.hpp"
#include "tracing/targets.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using kestravo_core::config::DeviceConfig;
using kestravo_core::devices::transport::Transport;
using kestravo_core::devices::transport::ssh::SshConnector;
using kestravo_test::SimProcess;
using nlohmann::json;
using ConnectResult = std::expected<std::unique_ptr<Transport>, std::string>;

// Builds the simulator spec: each device is an object of behaviour keys plus the id that `with`
// adds; silent_listeners asks for one port that accepts connections but never speaks SSH, read
// back through silent_port.
json simulated_devices() {
    // Takes the id and behaviour by value and returns the changed copy, so each entry is built on
    // its own.
    auto with = [](std::string id, json behavior) {
        behavior["id"] = std::move(id);
        return behavior;
    };
    return json{
        {"devices",
         json::array({
             with("plain", json::object()),
             // Devices whose counters one test alone reads, so test order cannot matter.
             with("counted", json::object()),
             with("kbd-refused", {{"accept_password", false}, {"kbdint_prompts", 2}}),
             with("greeting", {{"greeting", {"Welcome\r\n", "to the\r\n", "recorder\r\n"}},
                               {"greeting_gap", 0.1}}),
             with("quiet", {{"greeting", json::array()}}),
             with("ordered", {{"raw_replies",
                               {{"Q",
                                 {"one\r\n",
                                  {"sleep", 0.05},
                                  {"stderr", "two\r\n"},
                                  {"sleep", 0.05},
                                  "three\r\n",
                                  {"stderr", "four\r\n"}}}}}}),
             with("bulk", {{"raw_replies", {{"N", {std::string(1498, 'x') + "\r\n"}}}}}),
             with("closer", {{"close_after_shell", true}}),
             with("kbd-0", {{"accept_password", false}, {"kbdint_prompts", 0}}),
             with("kbd-2", {{"accept_password", false}, {"kbdint_prompts", 2}}),
             with("kbd-rounds",
                  {{"accept_password", false}, {"kbdint_prompts", 1}, {"kbdint_rounds", 3}}),
             with("dropper", {{"drop_on", {"Q"}}}),
             with("mute", {{"silent", true}}),
             with("keys", json::object()),
             with("release", json::object()),
             // The greeting comes 0.7 s after the shell starts (the empty first piece is not
             // sent), after the quiet timer of a drain that starts with the shell.
             with("late-greeting",
                  {{"greeting", {"", "Welcome to the recorder\r\n"}}, {"greeting_gap", 0.7}}),
             with("descriptors", json::object()),
             // Recorder greetings that come after the drain's quiet period, over the first
             // instruction: whole, only the clock line, and cut inside its lines.
             with("late-copyright", {{"greeting_delay", 1.2}}),
             with("late-clock-line", {{"greeting_gap", 1.2}}),
             with("late-cut-greeting",
                  {{"greeting",
                    {"(c) Copy", "right 2024, Extron Electronics, SMP 351\r\nMon, 02 Se",
                     "p 2024 09:00:00\r\n"}},
                   {"greeting_delay", 1.2},
                   {"greeting_gap", 0.05}}),
         })},
        {"silent_listeners", 1},
    };
}

/// The whole of `bytes` sent through the transport's non-blocking operations, waiting on the
/// runtime in between.
asio::awaitable<std::expected<void, kestravo_core::devices::transport::TransportError>> send_all(
    Transport& transport, std::string_view bytes) {
    using kestravo_core::devices::transport::Progress;
    // Set once a wait reports the peer gone; the next try_send that still moves nothing then fails
    // instead of waiting again, which ends the loop once the peer has left.
    bool peer_gone = false;
    while (!bytes.empty()) {
        auto progress = transport.try_send(bytes);
        if (!progress) {
            co_return std::unexpected(std::move(progress.error()));
        }
        if (progress->kind == Progress::Kind::Moved) {
            bytes.remove_prefix(progress->bytes);
            continue;
        }
        if (peer_gone) {
            co_return std::unexpected(
                kestravo_core::devices::transport::TransportError{"connection closed by the peer"});
        }
        // The wait has no limit of its own; callers bound it by racing the whole send against a
        // timer.
        peer_gone = co_await transport.wait(std::nullopt) ==
                    kestravo_core::devices::transport::WaitOutcome::PeerGone;
    }
    co_return std::expected<void, kestravo_core::devices::transport::TransportError>{};
}

/// Some received bytes (0 once the stream has ended), waiting on the runtime until they come.
asio::awaitable<std::expected<std::size_t, kestravo_core::devices::transport::TransportError>>
recv_some(Transport& transport, std::span<char> buffer) {
    using kestravo_core::devices::transport::Progress;
    // Same one-more-try rule as send_all: after PeerGone, one more try_recv collects bytes already
    // buffered before the end is reported as 0.
    bool peer_gone = false;
    for (;;) {
        auto progress = transport.try_recv(buffer);
        if (!progress) {
            co_return std::unexpected(std::move(progress.error()));
        }
        if (progress->kind == Progress::Kind::Moved) {
            co_return progress->bytes;
        }
        // Ended, or nothing after the peer left, both read as end of stream, which callers see as
        // an empty string.
        if (progress->kind == Progress::Kind::Ended || peer_gone) {
            co_return std::size_t{0};
        }
        peer_gone = co_await transport.wait(std::nullopt) ==
                    kestravo_core::devices::transport::WaitOutcome::PeerGone;
    }
}

// Shares one simulator across the suite, while each test gets its own io_context and log capture.
class SshTransportTest : public ::testing::Test {
protected:
    // The SSH library is initialized and the simulator started once, before any test; when start
    // fails, sim_ stays null and why_not_ holds the reason.
    static void SetUpTestSuite() {
        kestravo_core::devices::transport::ssh::initialize_library();
        sim_ = SimProcess::start(simulated_devices(), why_not_);
    }
    // Resetting sim_ runs ~SimProcess, which ends and reaps the child.
    static void TearDownTestSuite() { sim_.reset(); }

    void SetUp() override {
        // Every test is skipped, not failed, when python3 or the simulator cannot run.
        if (!sim_) {
            GTEST_SKIP() << "recorder simulator unavailable: " << why_not_;
        }
    }

    static DeviceConfig device(const std::string& id, std::string password = "extron") {
        DeviceConfig config;
        config.id = id;
        config.host = "127.0.0.1";
        // Port 0 only when there is no simulator, a case in which SetUp has already skipped the
        // test.
        config.port = sim_ ? sim_->port(id) : 0;
        config.username = "admin";
        config.password = kestravo_core::util::SecretText(password);
        return config;
    }

    /// Runs `operation` on the test's io_context, raced against `limit` as the device layer
    /// races it. Empty when the limit won.
    template <class T>
    std::optional<T> run(asio::awaitable<T> operation, std::chrono::milliseconds limit = 20s) {
        using namespace asio::experimental::awaitable_operators;
        // Filled only when the operation wins the race.
        std::optional<T> result;
        asio::co_spawn(
            io_,
            [&]() -> asio::awaitable<void> {
                asio::steady_timer timer(co_await asio::this_coro::executor, limit);
                auto outcome =
                    co_await (std::move(operation) || timer.async_wait(asio::use_awaitable));
                if (outcome.index() == 0) {
                    result.emplace(std::move(std::get<0>(outcome)));
                }
            },
            asio::detached);
        // restart is needed because the previous run returned on running out of work and left the
        // context stopped; run then blocks until the spawned coroutine ends, which keeps the
        // reference captures valid.
        io_.restart();
        io_.run();
        return result;
    }

    std::unique_ptr<Transport> connect(const DeviceConfig& config) {
        SshConnector connector;
        auto result = run(connector.connect(config, {}));
        // ADD_FAILURE records the failure without leaving the test; callers stop on the null with
        // ASSERT_TRUE.
        if (!result) {
            ADD_FAILURE() << "connect to " << config.id << " did not finish";
            return nullptr;
        }
        if (!*result) {
            ADD_FAILURE() << "connect to " << config.id << " failed: " << result->error();
            return nullptr;
        }
        return std::move(**result);
    }

    std::string connect_error(const DeviceConfig& config) {
        SshConnector connector;
        auto result = run(connector.connect(config, {}));
        if (!result) {
            return "<did not finish>";
        }
        // Fixed texts for a time-out or a success let tests compare every outcome against an
        // expected error string.
        return *result ? "<connected>" : result->error();
    }

    void send(Transport& transport, std::string_view bytes) {
        auto sent = run(send_all(transport, bytes));
        // An ASSERT in a void helper leaves only the helper; the test itself carries on after the
        // fatal failure is recorded.
        ASSERT_TRUE(sent.has_value()) << "send did not finish";
        ASSERT_TRUE(sent->has_value()) << sent->error().message();
    }

    /// One recv with a 1,024-byte buffer; empty when it did not finish within `limit`.
    std::optional<std::string> recv(Transport& transport, std::chrono::milliseconds limit = 10s) {
        // Each piece is capped at 1,024 bytes, which the bulk test relies on for its 1,024 + 476
        // split.
        std::vector<char> buffer(1024);
        auto got = run(recv_some(transport, buffer), limit);
        if (!got) {
            return std::nullopt;
        }
        EXPECT_TRUE(got->has_value());
        // On an error the EXPECT records it and value_or(0) then makes an empty string, the same
        // as an end of stream.
        return std::string(buffer.data(), got->value_or(0));
    }

    /// Reads until `expected_size` bytes have arrived or the stream ends.
    std::string read_bytes(Transport& transport, std::size_t expected_size) {
        std::string all;
        // Stops once at least expected_size bytes have come, at an empty piece (end of stream), or
        // at a recv that does not finish within 10 s; the last piece can overshoot, and callers
        // compare the whole string.
        while (all.size() < expected_size) {
            auto piece = recv(transport);
            if (!piece || piece->empty()) {
                break;
            }
            all += *piece;
        }
        return all;
    }

    static inline std::unique_ptr<SimProcess> sim_;
    static inline std::string why_not_;
    // Every test runs with the transport's DEBUG records wanted, so that rendering them is
    // exercised on the paths each test takes (and checked by the sanitizers), not only on the
    // one test that reads them.
    kestravo_test::LogCapture::Scope log_{kestravo_core::tracing::targets::ssh};
    // A separate context per test, so nothing queued in one test runs in another.
    asio::io_context io_;
};

TEST_F(SshTransportTest, ConnectsLogsInAndExchangesBytes) {
    auto transport = connect(device("counted"));
    ASSERT_TRUE(transport);
    send(*transport, "Q");
    // The simulator answers Q with the 6 bytes "1.12\r\n"; the escape instruction below gets 19
    // bytes, 17 characters and CR LF.
    EXPECT_EQ(read_bytes(*transport, 6), "1.12\r\n");
    send(*transport,
         "\x1b"
         "CH\r");
    EXPECT_EQ(read_bytes(*transport, 19), "00-05-A6-0B-12-FF\r\n");
    auto seen = sim_->counters("counted");
    // The device logged exactly the two instructions, in order, the escape sequence intact.
    EXPECT_EQ(seen.at("instructions"), json({"Q",
                                             "\x1b"
                                             "CH\r"}));
    // The login took exactly one password attempt.
    EXPECT_EQ(seen.at("password_attempts"), 1);
}

// A recorder's greeting, or its clock line, that comes after the connect stopped waiting for
// it is still no part of the stream: the first bytes after an instruction are its reply.
TEST_F(SshTransportTest, LateGreetingIsNotPartOfTheStream) {
    for (const char* id : {"late-copyright", "late-clock-line", "late-cut-greeting"}) {
        SCOPED_TRACE(id);
        auto transport = connect(device(id));
        ASSERT_TRUE(transport);
        send(*transport, "Q");
        EXPECT_EQ(read_bytes(*transport, 6), "1.12\r\n");
        // A second exchange shows the late bytes did not land after the first reply either.
        send(*transport, "N");
        EXPECT_EQ(read_bytes(*transport, 12), "60-1324-01\r\n");
    }
}

TEST_F(SshTransportTest, GreetingInSeveralMessagesIsDiscarded) {
    const auto start = std::chrono::steady_clock::now();
    auto transport = connect(device("greeting"));
    ASSERT_TRUE(transport);
    // The drain outlasts the greeting's gaps: at least the quiet period after the last piece.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 650ms);
    send(*transport, "Q");
    EXPECT_EQ(read_bytes(*transport, 6), "1.12\r\n");
}

TEST_F(SshTransportTest, DeviceThatOnlyAnswersTheShellRequestIsWaitedOutForTheQuietPeriod) {
    const auto start = std::chrono::steady_clock::now();
    auto transport = connect(device("quiet"));
    ASSERT_TRUE(transport);
    // 490 ms is one quiet period of about 0.5 s with 10 ms of slack: the drain waits it out even
    // when nothing comes.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 490ms);
    send(*transport, "1I");
    EXPECT_EQ(read_bytes(*transport, 9), "SMP 351\r\n");
}

TEST_F(SshTransportTest, DataAndErrorStreamArriveMergedInOrder) {
    auto transport = connect(device("ordered"));
    ASSERT_TRUE(transport);
    send(*transport, "Q");
    // The first three lines make 17 bytes, under 21, so read_bytes goes on to the fourth; the
    // comparison checks all 23 bytes in the order sent, with the stderr lines among the data
    // lines.
    EXPECT_EQ(read_bytes(*transport, 21), "one\r\ntwo\r\nthree\r\nfour\r\n");
}

TEST_F(SshTransportTest, PendingBytesAreHandedOutWithoutWaitingForTheChannel) {
    auto transport = connect(device("bulk"));
    ASSERT_TRUE(transport);
    send(*transport, "N");
    auto first = recv(*transport);
    ASSERT_TRUE(first);
    // The reply is 1,500 bytes (1,498 plus CR LF); the 1,024-byte buffer takes the first 1,024 and
    // the transport holds the other 476.
    EXPECT_EQ(first->size(), 1024u);
    // Nothing more comes from the device: a recv that waited for the channel would time out.
    auto second = recv(*transport, 2s);
    ASSERT_TRUE(second) << "the second recv waited for the channel";
    // 1,500 - 1,024 = 476, all already held by the transport.
    EXPECT_EQ(second->size(), 476u);
    EXPECT_EQ(*first + *second, std::string(1498, 'x') + "\r\n");
}

TEST_F(SshTransportTest, ChannelClosedRightAfterTheShellStillConnectsAndEnds) {
    auto transport = connect(device("closer"));
    ASSERT_TRUE(transport);
    auto first = recv(*transport);
    ASSERT_TRUE(first);
    // An empty piece is recv's end of stream: the connect succeeded even though the channel closed
    // right after the shell.
    EXPECT_EQ(*first, "");
}

TEST_F(SshTransportTest, DroppedConnectionEndsTheStreamAndLaterSendsFail) {
    auto transport = connect(device("dropper"));
    ASSERT_TRUE(transport);
    send(*transport, "Q");
    // Q makes this device drop the connection, so the first recv sees the end.
    auto end = recv(*transport);
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, "");
    // A send after the end must fail with a non-empty text under the i/o error prefix instead of
    // hanging; run bounds it at 20 s.
    auto sent = run(send_all(*transport, "Q"));
    ASSERT_TRUE(sent);
    ASSERT_FALSE(sent->has_value());
    EXPECT_FALSE(sent->error().text.empty());
    EXPECT_EQ(sent->error().message().rfind("transport i/o error: ", 0), 0u);
}

TEST_F(SshTransportTest, ReleasingTheTransportClosesTheConnectionWithoutSendingText) {
    auto transport = connect(device("release"));
    ASSERT_TRUE(transport);
    // One live connection on the simulator's side before the release.
    EXPECT_EQ(sim_->counters("release").at("active"), 1);
    transport.reset();
    const auto end = std::chrono::steady_clock::now() + 10s;
    // Polls every 10 ms for up to 10 s, because the simulator sees the close only some time after
    // reset returns.
    while (sim_->counters("release").at("active") != 0 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(10ms);
    }
    const auto seen = sim_->counters("release");
    EXPECT_EQ(seen.at("active"), 0);
    // No instruction reached the device: closing sent no text down the shell.
    EXPECT_EQ(seen.at("instructions"), json::array());
}

TEST_F(SshTransportTest, KeyboardInteractiveIsAnsweredWithThePasswordForEveryPrompt) {
    struct {
        const char* id;
        json responses;
    } cases[] = {
        {"kbd-0", json::array({json::array()})},
        {"kbd-2", json::array({{"extron", "extron"}})},
        {"kbd-rounds", json::array({{"extron"}, {"extron"}, {"extron"}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        auto transport = connect(device(c.id));
        ASSERT_TRUE(transport);
        auto seen = sim_->counters(c.id);
        // Exactly one password attempt is made, even though these devices refuse it.
        EXPECT_EQ(seen.at("password_attempts"), 1);
        EXPECT_EQ(seen.at("kbdint_responses"), c.responses);
        send(*transport, "Q");
        EXPECT_EQ(read_bytes(*transport, 6), "1.12\r\n");
    }
}

TEST_F(SshTransportTest, ConnectFailuresCarryTheirTexts) {
    // A port that was just free: nothing listens there.
    std::uint16_t closed_port = 0;
    {
        // Port 0 lets the system pick a free port; the acceptor closes at the end of the block, so
        // nothing listens there afterwards.
        asio::ip::tcp::acceptor acceptor(io_, {asio::ip::make_address("127.0.0.1"), 0});
        closed_port = acceptor.local_endpoint().port();
    }
    DeviceConfig refused = device("plain");
    refused.port = closed_port;
    DeviceConfig unresolvable = device("plain");
    // The .invalid top-level domain is reserved and never resolves.
    unresolvable.host = "no-such-recorder.invalid";
    // The form URLs and known_hosts files use: reached (and refused), not unresolvable.
    DeviceConfig bracketed = refused;
    bracketed.host = "[::1]";

    struct {
        const char* name;
        DeviceConfig config;
        std::string error;
    } cases[] = {
        {"wrong password", device("plain", "wrong"), "password authentication rejected"},
        {"wrong password, keyboard-interactive too", device("kbd-refused", "wrong"),
         "password authentication rejected"},
        {"unresolvable host", unresolvable, "could not resolve to any address"},
        {"connection refused", refused, "Connection refused (os error 111)"},
        {"bracketed IPv6 literal", bracketed, "Connection refused (os error 111)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Whole error texts are compared, so any change of wording shows up here.
        EXPECT_EQ(connect_error(c.config), c.error);
    }
}

TEST_F(SshTransportTest, CancelledConnectsAndReadsLeaveNothingBehind) {
    SshConnector connector;
    DeviceConfig never_speaks = device("plain");
    // A listener that accepts TCP but never sends a version line.
    never_speaks.port = sim_->silent_port();
    // Warm up Asio's reactor so that its own descriptors are already open.
    EXPECT_FALSE(run(connector.connect(never_speaks, {}), 100ms));

    // Counted after the warm-up, so only descriptors that a connect or a recv leaves behind can
    // change the count.
    const std::size_t fds_before = kestravo_test::open_fd_count();
    for (int i = 0; i < 3; ++i) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(run(connector.connect(never_speaks, {}), 200ms))
            << "a peer that never speaks SSH cannot complete a connect";
        // Under 5 s shows the cancelled connect returned promptly after losing its 200 ms race.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    }
    // Cancelled at every stage of a real login: handshake, authentication, shell, drain.
    for (auto limit : {1ms, 5ms, 20ms, 50ms, 100ms, 300ms}) {
        SCOPED_TRACE(limit.count());
        (void)run(connector.connect(device("greeting"), {}), limit);
    }
    {
        auto transport = connect(device("mute"));
        ASSERT_TRUE(transport);
        send(*transport, "Q");
        // The transport is destroyed at the end of this block, before the final count.
        EXPECT_FALSE(recv(*transport, 200ms)) << "a mute device cannot complete a recv";
    }
    // Equal counts show that every cancelled connect, cancelled recv and released transport closed
    // all of its descriptors.
    EXPECT_EQ(kestravo_test::open_fd_count(), fds_before);
}

// The session runtime runs devices on several threads, each device on a strand: connect and
// many back-to-back exchanges there, each bounded, so that a missed wake-up shows as a stall
// (and a data race under ThreadSanitizer).
TEST_F(SshTransportTest, ExchangesOnAMultiThreadedRuntimeNeverStall) {
    using namespace asio::experimental::awaitable_operators;
    asio::io_context runtime;
    // The work guard keeps both threads' run from returning while the session is waiting on I/O.
    auto work = asio::make_work_guard(runtime);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&runtime] { runtime.run(); });
    }
    const DeviceConfig config = device("plain");
    // config is captured by reference and stays alive because the test waits on the future before
    // returning.
    auto session = [&config]() -> asio::awaitable<std::string> {
        SshConnector connector;
        auto executor = co_await asio::this_coro::executor;
        auto connected = co_await connector.connect(config, {});
        if (!connected) {
            co_return "connect failed: " + connected.error();
        }
        Transport& transport = **connected;
        std::vector<char> buffer(1024);
        for (int i = 0; i < 300; ++i) {
            // A fresh 5 s limit for each exchange, on the session's strand executor.
            asio::steady_timer limit(executor, 5s);
            auto exchange = [&]() -> asio::awaitable<std::string> {
                // Even exchanges send Q and odd ones the escape instruction; the expected reply
                // alternates to match.
                if (!co_await send_all(transport, i % 2 == 0 ? "Q"
                                                             : "\x1b"
                                                               "CH\r")) {
                    co_return "send failed";
                }
                std::string reply;
                // Reads until a line ending arrives; each reply is a single line.
                while (reply.find("\r\n") == std::string::npos) {
                    auto n = co_await recv_some(transport, buffer);
                    if (!n || *n == 0) {
                        co_return "stream ended";
                    }
                    reply.append(buffer.data(), *n);
                }
                co_return reply;
            };
            auto outcome = co_await (exchange() || limit.async_wait(asio::use_awaitable));
            // Index 1 means the timer won, so the exchange stalled.
            if (outcome.index() == 1) {
                co_return "exchange " + std::to_string(i) + " stalled";
            }
            const std::string expected = i % 2 == 0 ? "1.12\r\n" : "00-05-A6-0B-12-FF\r\n";
            if (std::get<0>(outcome) != expected) {
                co_return "exchange " + std::to_string(i) + " got " + std::get<0>(outcome);
            }
        }
        co_return "ok";
    };
    // The session runs on a strand, as a device does, while two threads drive the context; the
    // future gives the test thread the result.
    auto done = asio::co_spawn(asio::make_strand(runtime), session(), asio::use_future);
    const auto status = done.wait_for(120s);
    work.reset();
    // On a time-out the runtime is stopped so the threads can be joined instead of blocking
    // forever.
    if (status != std::future_status::ready) {
        runtime.stop();
    }
    for (auto& thread : threads) {
        thread.join();
    }
    ASSERT_EQ(status, std::future_status::ready);
    EXPECT_EQ(done.get(), "ok");
}

// A busy runtime runs the quiet timer's completion before that of bytes that arrived in the
// meantime. Here the device's strand is kept busy from before the quiet period ends until
// after the greeting has arrived, so both completions wait in the strand, timer first: the
// greeting on the wire still counts, and the first reply is the reply.
TEST_F(SshTransportTest, GreetingThatArrivesWhileTheRuntimeIsBusyIsStillDrained) {
    asio::io_context runtime;
    auto work = asio::make_work_guard(runtime);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&runtime] { runtime.run(); });
    }
    auto strand = asio::make_strand(runtime);
    const DeviceConfig config = device("late-greeting");
    auto session = [&config]() -> asio::awaitable<std::string> {
        SshConnector connector;
        auto connected = co_await connector.connect(config, {});
        if (!connected) {
            co_return "connect failed: " + connected.error();
        }
        Transport& transport = **connected;
        if (!co_await send_all(transport, "Q")) {
            co_return "send failed";
        }
        std::vector<char> buffer(1024);
        std::string reply;
        while (reply.find("\r\n") == std::string::npos) {
            auto n = co_await recv_some(transport, buffer);
            if (!n || *n == 0) {
                co_return "stream ended after " + reply;
            }
            reply.append(buffer.data(), *n);
        }
        co_return reply;
    };
    auto done = asio::co_spawn(strand, session(), asio::use_future);

    // The drain starts as the shell does; its quiet timer ends about 0.5 s later, the
    // greeting comes 0.7 s after the shell.
    const auto wait_end = std::chrono::steady_clock::now() + 30s;
    // Waits up to 30 s, checking every 5 ms, for the simulator to report the shell, so the busy
    // period can be timed from that moment.
    while (sim_->counters("late-greeting").at("shells") == 0 &&
           std::chrono::steady_clock::now() < wait_end) {
        std::this_thread::sleep_for(5ms);
    }
    const auto shell_seen = std::chrono::steady_clock::now();
    // About 150 ms after the shell, well before the quiet timer ends at about 500 ms, the strand
    // is made busy.
    std::this_thread::sleep_for(150ms);
    // The posted handler holds the strand until 1.4 s after the shell, past both the quiet timer
    // (about 0.5 s) and the greeting (0.7 s), so both completions queue on the strand with the
    // timer's first.
    asio::post(strand, [shell_seen] { std::this_thread::sleep_until(shell_seen + 1400ms); });

    const auto status = done.wait_for(60s);
    work.reset();
    if (status != std::future_status::ready) {
        runtime.stop();
    }
    for (auto& thread : threads) {
        thread.join();
    }
    ASSERT_EQ(status, std::future_status::ready);
    // The greeting must have been drained, so the first line read after Q is Q's own reply.
    EXPECT_EQ(done.get(), "1.12\r\n");
}

// Out of descriptors, a connect says so and says what to raise; once descriptors are free
// again the same connector connects. Nothing of the failed attempts stays open.
TEST_F(SshTransportTest, OpenFileLimitIsNamedAndConnectingRecoversOnceDescriptorsAreFree) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Their checks of memory (UBSan's vptr check among them) open a pipe of their own and
    // report false faults when none can be had.
    GTEST_SKIP() << "the sanitizers need descriptors of their own";
#endif
    // The reactor's own descriptors are open before the limit bites, as a session's are.
    asio::steady_timer reactor_in_use(io_);
    // Counted with the reactor's descriptors already open and before the limit is reached.
    const std::size_t fds_before = kestravo_test::open_fd_count();
    std::vector<std::string> errors;
    std::size_t fds_after_failures = 0;
    std::unique_ptr<Transport> transport;
    {
        kestravo_test::DescriptorsInUse in_use;
        ASSERT_EQ(in_use.failure(), "");
        // EMFILE is the error for a process that has reached its open-file limit, so the connects
        // below start with no descriptor to spare.
        EXPECT_EQ(in_use.open_errno(), EMFILE);
        DeviceConfig by_name = device("descriptors");
        by_name.host = "localhost";
        // By address the socket cannot be had; by name the resolver cannot even start.
        errors = {connect_error(device("descriptors")), connect_error(by_name)};
        // Released inside the block so that the next connect has descriptors again.
        in_use.release();
        // Equals fds_before only if both failed connects closed everything they had opened.
        fds_after_failures = kestravo_test::open_fd_count();
        // The transport is kept beyond the block and used once it ends.
        transport = connect(device("descriptors"));
    }

    const std::string expected =
        "Too many open files (os error 24); raise the open-file limit (ulimit -n)";
    // Both paths, socket and resolver, must give the same text, advice included.
    EXPECT_EQ(errors, (std::vector<std::string>{expected, expected}));
    EXPECT_EQ(fds_after_failures, fds_before);
    ASSERT_TRUE(transport);
    send(*transport, "Q");
    EXPECT_EQ(read_bytes(*transport, 6), "1.12\r\n");
}

class KnownHostsTest : public SshTransportTest {
protected:
    void SetUp() override {
        SshTransportTest::SetUp();
        // When the base class skipped, no directory is made, directory_ stays empty and TearDown
        // removes nothing.
        if (IsSkipped()) {
            return;
        }
        // The pid in the name keeps test processes that run at the same time apart.
        directory_ = std::filesystem::temp_directory_path() /
                     ("kestravo-known-hosts-" + std::to_string(::getpid()));
        std::filesystem::create_directories(directory_);
    }
    void TearDown() override {
        if (!directory_.empty()) {
            std::filesystem::remove_all(directory_);
        }
    }

    // Each call rewrites the file, so cases that share a name see only their own lines.
    std::string write(const std::string& name, const std::vector<std::string>& lines) {
        const auto path = directory_ / name;
        std::ofstream out(path);
        for (const auto& line : lines) {
            out << line << "\n";
        }
        return path.string();
    }

    std::filesystem::path directory_;
};

TEST_F(KnownHostsTest, ListedKeyLetsTheLoginProceed) {
    const auto& keys = sim_->device("keys");
    // A port other than 22 is listed in the [host]:port form.
    const std::string name = "[127.0.0.1]:" + std::to_string(sim_->port("keys"));
    // Plain and hashed entries, an entry among lines that must be skipped, and a comma-separated
    // pattern list that names the device second.
    struct {
        const char* name;
        std::vector<std::string> lines;
    } cases[] = {
        {"plain entry", {keys.at("known_hosts_line")}},
        {"hashed entry", {keys.at("known_hosts_hashed_line")}},
        {"among comments, markers, junk and other hosts",
         {"# recorders", "", "not a known_hosts line",
          "@revoked * " + std::string(sim_->report().at("stranger_key")),
          "[127.0.0.1]:1 " + std::string(sim_->report().at("stranger_key")),
          "  " + std::string(keys.at("known_hosts_line"))}},
        {"pattern list", {"other-host," + name + " " + std::string(keys.at("public_key"))}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceConfig config = device("keys");
        config.known_hosts = write("listed", c.lines);
        auto transport = connect(config);
        ASSERT_TRUE(transport);
        send(*transport, "Q");
        EXPECT_EQ(read_bytes(*transport, 6), "1.12\r\n");
    }
    // A bracketed host is listed under its bare address, as OpenSSH lists it.
    DeviceConfig bracketed = device("keys");
    bracketed.host = "[127.0.0.1]";
    bracketed.known_hosts = write("listed", {keys.at("known_hosts_line")});
    // The same line as the plain case must match, so the lookup name is the same with and without
    // brackets in the config.
    EXPECT_TRUE(connect(bracketed));
}

TEST_F(KnownHostsTest, UnlistedOrDifferentKeyStopsTheLoginBeforeAnyPassword) {
    const std::string port = std::to_string(sim_->port("keys"));
    // Errors show the host name and the file path between backquotes.
    const std::string name = "`[127.0.0.1]:" + port + "`";
    const std::string stranger = sim_->report().at("stranger_key");
    const std::string own = sim_->device("keys").at("public_key");
    struct {
        const char* name;
        std::optional<std::vector<std::string>> lines;  // none: the file does not exist
        std::string expected;
    } cases[] = {
        {"different key", std::vector<std::string>{"[127.0.0.1]:" + port + " " + stranger},
         "host key of " + name + " (ssh-ed25519) does not match the key listed in"},
        {"another port only", std::vector<std::string>{"[127.0.0.1]:1 " + own},
         "host key of " + name + " (ssh-ed25519) is not listed in"},
        // OpenSSH applies a bare host entry to port 22 only.
        {"bare host entry", std::vector<std::string>{"127.0.0.1 " + own},
         "host key of " + name + " (ssh-ed25519) is not listed in"},
        {"marker line only",
         std::vector<std::string>{"@cert-authority [127.0.0.1]:" + port + " " + own},
         "host key of " + name + " (ssh-ed25519) is not listed in"},
        {"empty file", std::vector<std::string>{}, "is not listed in"},
        {"missing file", std::nullopt, "cannot be read: No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A case without lines points at a file that was never written.
        const std::string path =
            c.lines ? write("unlisted", *c.lines) : (directory_ / "missing").string();
        DeviceConfig config = device("keys");
        config.known_hosts = path;
        // Counters taken before and after the attempt: unchanged password and keyboard-interactive
        // counts show the login stopped before any secret was sent.
        const auto before = sim_->counters("keys");
        const std::string error = connect_error(config);
        EXPECT_NE(error.find(c.expected), std::string::npos) << error;
        EXPECT_NE(error.find(name), std::string::npos) << error;
        EXPECT_NE(error.find("`" + path + "`"), std::string::npos) << error;
        const auto after = sim_->counters("keys");
        EXPECT_EQ(after.at("password_attempts"), before.at("password_attempts"));
        EXPECT_EQ(after.at("kbdint_responses"), before.at("kbdint_responses"));
    }
}

TEST_F(KnownHostsTest, DirectoryInsteadOfAFileCannotBeRead) {
    DeviceConfig config = device("keys");
    // The temp directory itself is given as the known_hosts path.
    config.known_hosts = directory_.string();
    EXPECT_NE(connect_error(config).find("cannot be read: Is a directory (os error 21)"),
              std::string::npos);
}

TEST_F(SshTransportTest, LogsTheConnectionAndEveryByteMoved) {
    auto transport = connect(device("plain"));
    ASSERT_TRUE(transport);
    send(*transport, "Q");
    EXPECT_EQ(read_bytes(*transport, 6), "1.12\r\n");
    send(*transport,
         "\x1b"
         "M13*Say \"hi\"RCDR\r");
    EXPECT_EQ(read_bytes(*transport, 18), "RcdrM13*Say \"hi\"\r\n");

    std::vector<std::string> records;
    // The records log_ captured for the ssh target during this test.
    for (const auto& record : log_.take()) {
        records.push_back(record.text);
    }
    // Six records: the connect span, the established connection, and one per send and per received
    // piece, so each reply must have come as a single piece.
    ASSERT_EQ(records.size(), 6u) << ::testing::PrintToString(records);
    // The connection id must look like a version 4 UUID: its third group starts with 4 and its
    // fourth with 8, 9, a or b.
    const std::regex span(
        "Connecting to get an SSH transport; connection_id=[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-"
        "[89ab][0-9a-f]{3}-[0-9a-f]{12} id=plain host=127\\.0\\.0\\.1 port=" +
        std::to_string(sim_->port("plain")));
    EXPECT_TRUE(std::regex_match(records[0], span)) << records[0];
    EXPECT_EQ(records[1], "connection established");
    EXPECT_EQ(records[2], "TX data=Q");
    EXPECT_EQ(records[3], "RX len=6 data=1.12\\r\\n");
    // Data is rendered escaped: control bytes as \x1b, \r and \n, and quotes preceded by a
    // backslash.
    EXPECT_EQ(records[4], "TX data=\\x1bM13*Say \\\"hi\\\"RCDR\\r");
    EXPECT_EQ(records[5], "RX len=18 data=RcdrM13*Say \\\"hi\\\"\\r\\n");
}

}  // namespace
