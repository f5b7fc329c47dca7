#include "devices/controller.hpp"

#include "devices/fakes/fake_transport.hpp"
#include "devices/fakes/test_instructions.hpp"
#include "support/enum_printing.hpp"
#include "support/log_capture.hpp"
#include "tracing/targets.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

using kestravo_core::devices::Controller;
using kestravo_core::devices::ExchangeError;
using kestravo_core::devices::ExchangeResult;
using kestravo_core::protocol::Instruction;
using kestravo_core::protocol::ReplyValue;
using kestravo_core::protocol::Text;
using kestravo_core::testing::FakeTransport;
using kestravo_core::testing::k_firmware;
using kestravo_core::testing::TransportScript;
using namespace std::chrono_literals;

/// The two drivers of the one exchange logic: the calling thread's and the runtime's.
enum class Driver { CallingThread, Runtime };
constexpr Driver k_drivers[] = {Driver::CallingThread, Driver::Runtime};

const char* name_of(Driver driver) {
    return driver == Driver::CallingThread ? "calling-thread driver" : "runtime driver";
}

/// One exchange, on this thread or on a one-threaded context, which stands in for the
/// device's strand.
ExchangeResult exchange_once(Controller& controller,
                             const Instruction& instruction,
                             Driver driver = Driver::Runtime) {
    if (driver == Driver::CallingThread) {
        return controller.exchange_blocking(instruction);
    }
    asio::io_context context;
    std::optional<ExchangeResult> result;
    asio::co_spawn(context, controller.exchange(instruction),
                   [&](std::exception_ptr e, ExchangeResult r) {
                       if (e) {
                           std::rethrow_exception(e);
                       }
                       result = std::move(r);
                   });
    context.run();
    return std::move(result.value());
}

Controller make_controller(std::shared_ptr<TransportScript> script,
                           std::chrono::milliseconds limit = 2s) {
    return Controller::create(std::make_unique<FakeTransport>(script), limit);
}

std::string text_of(const ExchangeResult& result) {
    const auto* text = std::get_if<Text>(&result.value());
    return text != nullptr ? text->text : "<not text>";
}

TEST(Controller, ReplyInPiecesEqualsReplyInOneRead) {
    const std::string reply = "Vorlesung M\xC3\xBCller\r\n";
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
                script->reply(chunk, 1ms);
            }
            Controller controller = make_controller(script);
            ExchangeResult result = exchange_once(controller, k_firmware, driver);
            ASSERT_TRUE(result.has_value()) << result.error().message();
            EXPECT_EQ(text_of(result), "Vorlesung M\xC3\xBCller");
            EXPECT_EQ(script->reads(), c.chunks.size());
            EXPECT_TRUE(script->exhausted());
        }
}

TEST(Controller, ReadsAtMostOneKilobyteAtATime) {
    auto script = TransportScript::make();
    std::string long_line(2500, 'x');
    script->expect_send("Q").reply(long_line + "\r\n");
    Controller controller = make_controller(script);
    ExchangeResult result = exchange_once(controller, k_firmware);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(text_of(result), long_line);
    EXPECT_EQ(script->reads(), 3u);  // 1024 + 1024 + 454
}

TEST(Controller, BytesAfterTheReplyAreNotCarriedOver) {
    auto script = TransportScript::make();
    script->expect_send("Q").reply("1.12\r\nleft").expect_send("Q").reply("1.13\r\n");
    Controller controller = make_controller(script);
    ExchangeResult first = exchange_once(controller, k_firmware);
    ExchangeResult second = exchange_once(controller, k_firmware);
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(second.has_value()) << second.error().message();
    EXPECT_EQ(text_of(first), "1.12");
    EXPECT_EQ(text_of(second), "1.13");
}

TEST(Controller, BytesThatArrivedWhileNoExchangeWaitedAnswerNothing) {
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
    };
    for (Driver driver : k_drivers)
        for (const auto& c : cases) {
            SCOPED_TRACE(name_of(driver));
            SCOPED_TRACE(c.name);
            kestravo_test::LogCapture::Scope capture(kestravo_core::tracing::targets::controller);
            auto script = TransportScript::make();
            for (const auto& stale : c.stale) {
                script->reply(stale);
            }
            script->expect_send("Q").reply("1.12\r\n", 1ms);
            Controller controller = make_controller(script);
            ExchangeResult result = exchange_once(controller, k_firmware, driver);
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
            EXPECT_EQ(events,
                      c.event ? std::vector<std::string>{c.event} : std::vector<std::string>{});
        }
}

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
            Controller controller = make_controller(script, 60ms);
            const auto started = std::chrono::steady_clock::now();
            ExchangeResult result = exchange_once(controller, k_firmware, driver);
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().kind(), c.kind);
            EXPECT_EQ(result.error().message(), c.message);
            EXPECT_EQ(result.error().breaks_connection(), c.kind != ExchangeError::Kind::Refused);
            if (c.kind == ExchangeError::Kind::TimedOut) {
                // The limit is kept: not given up early.
                EXPECT_GE(std::chrono::steady_clock::now() - started, 60ms);
            }
        }
}

TEST(Controller, EveryExchangeOpensItsOwnSpan) {
    kestravo_test::LogCapture::Scope capture(kestravo_core::tracing::targets::controller);
    auto script = TransportScript::make();
    script->expect_send("Q").reply("1\r\n").expect_send("Q").reply("2\r\n");
    Controller controller = make_controller(script);
    exchange_once(controller, k_firmware);
    exchange_once(controller, k_firmware);

    const std::regex form(
        "exchange; exchange_id="
        "([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})"
        " instruction=FIRMWARE");
    std::set<std::string> ids;
    auto records = capture.records();
    ASSERT_EQ(records.size(), 2u);
    for (const auto& record : records) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(record.text, match, form)) << record.text;
        EXPECT_EQ(record.level, kestravo_core::tracing::Level::Debug);
        ids.insert(match[1]);
    }
    EXPECT_EQ(ids.size(), 2u);
}

}  // namespace
