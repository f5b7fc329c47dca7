/*
 * Drives a Device's exchange logic against scripted fake transports through both of its drivers:
 * execute on the calling thread, and keepalive_exchange run on the test runtime. Each test builds
 * a TransportScript of expected sends and timed replies and wraps it in a Connection. It then
 * checks the decoded reply text, how many reads the fake served, whether the script was used up,
 * the exact error kinds and messages, and the debug records on the controller target. Every
 * exchange of one Connection must reuse its single dial.
 */
#include "devices/device.hpp"
#include "devices/fakes/fake_connector.hpp"
#include "devices/fakes/fake_transport.hpp"
#include "devices/fakes/test_instructions.hpp"
#include "devices/fakes/test_runtime.hpp"
#include "support/enum_printing.hpp"
#include "support/log_capture.hpp"
#include "tracing/targets.hpp"
#include "util/system_error_text.hpp"

#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using kestravo_core::devices::Device;
using kestravo_core::devices::DeviceResult;
using kestravo_core::devices::ExchangeError;
using kestravo_core::protocol::Instruction;
using kestravo_core::protocol::ReplyValue;
using kestravo_core::protocol::Text;
using kestravo_core::testing::FakeConnector;
using kestravo_core::testing::k_firmware;
using kestravo_core::testing::TestRuntime;
using kestravo_core::testing::TransportScript;
using namespace std::chrono_literals;

/// The drivers of the one exchange logic: a user's call on the calling thread, and the
/// keepalive on the runtime.
enum class Driver { CallingThread, Runtime };
// The table-driven tests loop over both drivers, so the two paths are held to the same results.
constexpr Driver k_drivers[] = {Driver::CallingThread, Driver::Runtime};

const char* name_of(Driver driver) {
    return driver == Driver::CallingThread ? "calling-thread driver" : "runtime driver";
}

/// One connection, playing `script`, behind a device whose exchange limit is `limit`; the
/// exchanges of a test run on it one after another.
class Connection {
public:
    explicit Connection(std::shared_ptr<TransportScript> script,
                        std::chrono::milliseconds limit = 2s) {
        // The connector hands out this one script for d1. The device's connect limit is 2 s and
        // its cold backoff 30 s; only the exchange limit varies from test to test.
        connector_->succeed("d1", std::move(script));
        device_ = Device::create(kestravo_core::testing::test_device("d1", 2s, limit, 30s),
                                 runtime_.executor(), connector_);
    }

    /// One exchange; a failure is the exchange's own error, which the device passes on as is.
    std::expected<ReplyValue, ExchangeError> exchange(const Instruction& instruction,
                                                      Driver driver = Driver::Runtime) {
        // runtime_.run returns the keepalive coroutine's result, so both drivers yield a
        // DeviceResult that is unwrapped the same way below.
        DeviceResult result =
            driver == Driver::CallingThread
                ? device_->execute(instruction)
                : runtime_.run(device_->keepalive_exchange(instruction, asio::use_awaitable));
        // This is checked after every exchange, so a failure that dropped the connection and
        // redialled would show up as a second dial.
        EXPECT_EQ(connector_->dials("d1"), 1u) << "one connection for every exchange";
        if (result) {
            return std::move(*result);
        }
        // A DeviceError with no exchange error inside, such as a connect failure, fails the test
        // at once instead of being compared as an exchange outcome.
        if (!result.error().exchange_error()) {
            ADD_FAILURE() << "not an exchange failure: " << result.error().message();
            return std::unexpected(ExchangeError::channel_closed(instruction.name));
        }
        return std::unexpected(*result.error().exchange_error());
    }

private:
    TestRuntime runtime_;
    std::shared_ptr<FakeConnector> connector_ = FakeConnector::make();
    std::shared_ptr<Device> device_;
};

// Returns the reply's text, or a marker when the reply holds another ReplyValue alternative. Call
// it only on a success, because value() on an error throws.
std::string text_of(const std::expected<ReplyValue, ExchangeError>& result) {
    const auto* text = std::get_if<Text>(&result.value());
    return text != nullptr ? text->text : "<not text>";
}

TEST(Controller, ReplyInPiecesEqualsReplyInOneRead) {
    const std::string reply = "Vorlesung M\xC3\xBCller\r\n";
    // This is the index just past the first 0xC3 byte, so the first chunk of the split case ends
    // in the middle of that two-byte character.
    const std::size_t inside_u_umlaut = reply.find('\xC3') + 1;
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
    } cases[] = {
        {"one read", {reply}},
        {"split inside a two-byte character",
         {reply.substr(0, inside_u_umlaut), reply.substr(inside_u_umlaut)}},
        {"split between CR and LF", {reply.substr(0, reply.size() - 1), "\n"}},
        {"byte by byte", {}},
    };
    // The byte-by-byte case is filled here, one chunk per byte of the reply, because the table
    // cannot build it inline.
    for (char byte : reply) {
        cases[3].chunks.emplace_back(1, byte);
    }
    for (Driver driver : k_drivers)
        for (const auto& c : cases) {
            SCOPED_TRACE(name_of(driver));
            SCOPED_TRACE(c.name);
            auto script = TransportScript::make();
            script->expect_send("Q");
            for (const auto& chunk : c.chunks) {
                // The chunks arrive 1 ms apart, so the reply reaches the controller in separate
                // reads.
                script->reply(chunk, 1ms);
            }
            Connection connection(script);
            auto result = connection.exchange(k_firmware, driver);
            ASSERT_TRUE(result.has_value()) << result.error().message();
            // The CR LF terminator is stripped and the bytes are rejoined unchanged, however the
            // reply was split.
            EXPECT_EQ(text_of(result), "Vorlesung M\xC3\xBCller");
            // Each scripted chunk is served by a read of its own.
            EXPECT_EQ(script->reads(), c.chunks.size());
            EXPECT_TRUE(script->exhausted());
        }
}

TEST(Controller, ReadsAtMostOneKilobyteAtATime) {
    auto script = TransportScript::make();
    std::string long_line(2500, 'x');
    // The line plus CR LF is 2502 bytes, which a read limit of 1024 bytes takes in three reads.
    script->expect_send("Q").reply(long_line + "\r\n");
    Connection connection(script);
    auto result = connection.exchange(k_firmware);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(text_of(result), long_line);
    EXPECT_EQ(script->reads(), 3u);  // 1024 + 1024 + 454
}

TEST(Controller, AFloodIsReadToItsEndThoughTheSocketLooksQuiet) {
    // The fake hands a long reply out 1 KiB per read with its poll target quiet, as libssh2
    // does once it has emptied the socket into its own packet list. Far more reads than one
    // turn takes, so waiting for the socket between turns runs into the deadline.
    const std::string flood(200000, 'x');
    for (Driver driver : k_drivers) {
        SCOPED_TRACE(name_of(driver));
        auto script = TransportScript::make();
        script->expect_send("Q").reply(flood + "\r\n");
        // With a 1 s exchange limit, all 196 reads must finish well inside the deadline. They
        // would not if the controller waited on the quiet socket between reads.
        Connection connection(script, 1s);
        auto result = connection.exchange(k_firmware, driver);
        ASSERT_TRUE(result.has_value()) << result.error().message();
        EXPECT_EQ(text_of(result), flood);
        EXPECT_EQ(script->reads(), 196u);  // 200,002 bytes, 1 KiB at a time
    }
}

TEST(Controller, BytesAfterTheReplyAreNotCarriedOver) {
    auto script = TransportScript::make();
    // Four extra bytes follow the first reply in the same read. The second exchange must see only
    // 1.13, without those bytes in front of it.
    script->expect_send("Q").reply("1.12\r\nleft").expect_send("Q").reply("1.13\r\n");
    Connection connection(script);
    auto first = connection.exchange(k_firmware);
    auto second = connection.exchange(k_firmware, Driver::CallingThread);
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(second.has_value()) << second.error().message();
    EXPECT_EQ(text_of(first), "1.12");
    EXPECT_EQ(text_of(second), "1.13");
}

TEST(Controller, BytesThatArrivedWhileNoExchangeWaitedAnswerNothing) {
    // Counted with its CR LF, the greeting is 40 bytes, which is the len in its expected event.
    const std::string late_greeting = "(c) Copyright 2024, Extron Electronics\r\n";
    const std::string previous_reply = "1.11\r\n";
    struct Case {
        const char* name;
        std::vector<std::string> stale;
        const char* event;  // nullptr: none
    } cases[] = {
        {"nothing arrived", {}, nullptr},
        {"a late greeting", {late_greeting}, "discarded stale bytes len=40"},
        {"a late reply, then a notice",
         {previous_reply, "Rcdr1\r\n"},
         "discarded stale bytes len=13"},
        {"more than one read's worth",
         {std::string(1500, 'g') + "\r\n"},
         "discarded stale bytes len=1502"},
        // More reads than one turn takes, while the socket looks quiet: the SSH client holds
        // the rest already.
        {"a flood", {std::string(200000, 'g') + "\r\n"}, "discarded stale bytes len=200002"},
    };
    for (Driver driver : k_drivers)
        for (const auto& c : cases) {
            SCOPED_TRACE(name_of(driver));
            SCOPED_TRACE(c.name);
            kestravo_test::LogCapture::Scope capture(kestravo_core::tracing::targets::controller);
            auto script = TransportScript::make();
            // The stale replies are scripted ahead of the send, so they are already waiting on the
            // connection before the instruction goes out; the real reply follows the send by 1 ms.
            for (const auto& stale : c.stale) {
                script->reply(stale);
            }
            script->expect_send("Q").reply("1.12\r\n", 1ms);
            Connection connection(script);
            auto result = connection.exchange(k_firmware, driver);
            ASSERT_TRUE(result.has_value()) << result.error().message();
            EXPECT_EQ(text_of(result), "1.12");
            EXPECT_TRUE(script->exhausted());
            std::vector<std::string> events;
            for (const auto& record : capture.records()) {
                if (record.text.starts_with("discarded")) {
                    EXPECT_EQ(record.level, kestravo_core::tracing::Level::Debug);
                    events.push_back(record.text);
                }
            }
            // All stale bytes of a case are reported in one debug event with their total length: 6
            // + 7 = 13 for the late reply and the notice, and 1500 + 2 = 1502 for the long line.
            EXPECT_EQ(events,
                      c.event ? std::vector<std::string>{c.event} : std::vector<std::string>{});
        }
}

// Each case scripts one way an exchange can fail and pins its ExchangeError kind, its exact
// message, and whether it breaks the connection.
TEST(Controller, FailuresCarryTheirExactMessages) {
    struct Case {
        const char* name;
        void (*script)(TransportScript&);
        ExchangeError::Kind kind;
        const char* message;
    } cases[] = {
        {"refusal", [](TransportScript& s) { s.expect_send("Q").reply("E10\r\n"); },
         ExchangeError::Kind::Refused, "device refused `FIRMWARE` with E10: unrecognized command"},
        {"error line wins over a text reply",
         [](TransportScript& s) { s.expect_send("Q").reply("E13\r\n1.12\r\n"); },
         ExchangeError::Kind::Refused,
         "device refused `FIRMWARE` with E13: invalid parameter (number is out of range)"},
        {"channel closed", [](TransportScript& s) { s.expect_send("Q").reply("1.1", 1ms).close(); },
         ExchangeError::Kind::ChannelClosed, "channel closed during `FIRMWARE`"},
        {"send fails", [](TransportScript& s) { s.fail_send("socket gone"); },
         ExchangeError::Kind::TransportFailed, "`FIRMWARE`: transport i/o error: socket gone"},
        {"receive fails", [](TransportScript& s) { s.expect_send("Q").fail_recv("reset"); },
         ExchangeError::Kind::TransportFailed, "`FIRMWARE`: transport i/o error: reset"},
        {"no complete reply in time",
         [](TransportScript& s) { s.expect_send("Q").reply("1.1").stall(); },
         ExchangeError::Kind::TimedOut, "`FIRMWARE` timed out after 60ms"},
        {"reply that comes after the deadline",
         [](TransportScript& s) { s.expect_send("Q").reply("1.12\r\n", 200ms); },
         ExchangeError::Kind::TimedOut, "`FIRMWARE` timed out after 60ms"},
        {"channel closed while idle, before the instruction is sent",
         [](TransportScript& s) { s.close(); }, ExchangeError::Kind::ChannelClosed,
         "channel closed during `FIRMWARE`"},
        {"invalid UTF-8 hides a later reply",
         [](TransportScript& s) {
             // 0xFF can never appear in UTF-8, so the line that starts with it is not taken as the
             // reply. The stall then lets the 60 ms limit run out.
             s.expect_send("Q")
                 .reply(
                     "\xFF"
                     "1.12\r\n")
                 .stall();
         },
         ExchangeError::Kind::TimedOut, "`FIRMWARE` timed out after 60ms"},
    };
    for (Driver driver : k_drivers)
        for (const auto& c : cases) {
            SCOPED_TRACE(name_of(driver));
            SCOPED_TRACE(c.name);
            auto script = TransportScript::make();
            c.script(*script);
            // The exchange limit is 60 ms, the figure that every timed-out message names.
            Connection connection(script, 60ms);
            const auto started = std::chrono::steady_clock::now();
            auto result = connection.exchange(k_firmware, driver);
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().kind(), c.kind);
            EXPECT_EQ(result.error().message(), c.message);
            // Only a refusal leaves the connection usable; every other kind reports that it breaks
            // the connection.
            EXPECT_EQ(result.error().breaks_connection(), c.kind != ExchangeError::Kind::Refused);
            if (c.kind == ExchangeError::Kind::TimedOut) {
                // The limit is kept: not given up early.
                EXPECT_GE(std::chrono::steady_clock::now() - started, 60ms);
            }
        }
}

TEST(Controller, AWaitThatFailsEndsTheExchangeAndKeepsTheConnection) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers need descriptors of their own";
#else
    // With no descriptor allowed at all, poll refuses to watch even one (EINVAL).
    auto script = TransportScript::make();
    script->expect_send("Q").reply("1.0\r\n");
    // This reply is delayed 20 ms, so it is still pending when the failed wait ends the exchange.
    script->expect_send("Q").reply("1.1\r\n", 20ms);
    script->expect_send("Q").reply("1.2\r\n", 1ms);
    Connection connection(script);
    ASSERT_EQ(text_of(connection.exchange(k_firmware, Driver::CallingThread)), "1.0");

    // The soft descriptor limit drops to zero for the second exchange only. The old limit is
    // restored before any assertion, because a failing ASSERT returns at once and would leave the
    // process without descriptors.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit none = saved;
    none.rlim_cur = 0;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
    auto failed = connection.exchange(k_firmware, Driver::CallingThread);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), ExchangeError::Kind::TransportFailed);
    EXPECT_EQ(failed.error().message(),
              "`FIRMWARE`: transport i/o error: could not wait for the connection: " +
                  kestravo_core::util::system_error_text(EINVAL));
    EXPECT_FALSE(failed.error().breaks_connection());
    // The connection was fine: once the late reply is in, it is discarded and the next
    // exchange uses the connection.
    std::this_thread::sleep_for(100ms);
    // The third exchange gets 1.2 rather than the late 1.1, and Connection confirms that no redial
    // happened.
    EXPECT_EQ(text_of(connection.exchange(k_firmware, Driver::CallingThread)), "1.2");
#endif
}

TEST(Controller, EveryExchangeOpensItsOwnSpan) {
    kestravo_test::LogCapture::Scope capture(kestravo_core::tracing::targets::controller);
    auto script = TransportScript::make();
    script->expect_send("Q").reply("1\r\n").expect_send("Q").reply("2\r\n");
    Connection connection(script);
    connection.exchange(k_firmware);
    connection.exchange(k_firmware, Driver::CallingThread);

    // The exchange id must be a version-4 UUID in lower-case hex; it is captured so the two
    // records can be compared.
    const std::regex form(
        "exchange; exchange_id="
        "([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})"
        " instruction=FIRMWARE");
    std::set<std::string> ids;
    auto records = capture.records();
    // There are exactly two records: one span per exchange, and nothing else on the controller
    // target.
    ASSERT_EQ(records.size(), 2u);
    for (const auto& record : records) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(record.text, match, form)) << record.text;
        EXPECT_EQ(record.level, kestravo_core::tracing::Level::Debug);
        ids.insert(match[1]);
    }
    // The two ids differ, so each exchange gets an id of its own on either driver.
    EXPECT_EQ(ids.size(), 2u);
}

}  // namespace
