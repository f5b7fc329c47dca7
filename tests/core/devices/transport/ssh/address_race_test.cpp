// Connecting to the first address of a name that answers, on loopback: an address that
// never answers costs one attempt delay, one that refuses costs nothing, and every socket
// but the winner's is closed.

#include "devices/transport/ssh/address_race.hpp"

#include "sim_process.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using kestravo_core::devices::transport::ssh::Addresses;
using kestravo_core::devices::transport::ssh::connect_first;
using kestravo_core::devices::transport::ssh::interleaved_by_family;
using Endpoint = asio::ip::tcp::endpoint;

Endpoint endpoint(const char* address, std::uint16_t port) {
    return {asio::ip::make_address(address), port};
}

class AddressRaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        listener_.listen();
        // A listener whose accept queue is full drops further SYNs without a word, as a
        // black-holed address does: a connect to it neither succeeds nor fails.
        black_hole_.listen(0);
        filler_.connect(black_hole_.local_endpoint());
        // A port that was just free: nothing listens there.
        asio::ip::tcp::acceptor probe(io_, endpoint("127.0.0.1", 0));
        refused_ = probe.local_endpoint();
    }

    struct Outcome {
        std::optional<Endpoint> connected_to;  // the peer of the socket won
        std::string error;                     // or the failure's text
        std::chrono::steady_clock::duration took;
    };

    /// Runs the race under `limit`, as the connect limit bounds it. Empty when the limit won.
    std::optional<Outcome> race(const Addresses& addresses, std::chrono::milliseconds limit = 20s) {
        using namespace asio::experimental::awaitable_operators;
        std::optional<Outcome> outcome;
        const auto start = std::chrono::steady_clock::now();
        asio::co_spawn(
            io_,
            [&]() -> asio::awaitable<void> {
                asio::steady_timer timer(co_await asio::this_coro::executor, limit);
                auto result = co_await (connect_first(addresses, 250ms) ||
                                        timer.async_wait(asio::use_awaitable));
                if (result.index() != 0) {
                    co_return;
                }
                auto& connected = std::get<0>(result);
                Outcome o{std::nullopt, "", std::chrono::steady_clock::now() - start};
                if (connected) {
                    o.connected_to = connected->remote_endpoint();
                } else {
                    o.error = connected.error().message();
                }
                outcome = o;
            },
            asio::detached);
        io_.restart();
        io_.run();
        return outcome;
    }

    asio::io_context io_;
    asio::ip::tcp::acceptor listener_{io_, endpoint("127.0.0.1", 0)};
    asio::ip::tcp::acceptor black_hole_{io_, endpoint("127.0.0.1", 0)};
    asio::ip::tcp::socket filler_{io_};
    Endpoint refused_;
};

TEST_F(AddressRaceTest, FirstAddressThatAnswersWins) {
    const Endpoint good = listener_.local_endpoint();
    const Endpoint silent = black_hole_.local_endpoint();
    struct {
        const char* name;
        Addresses addresses;
        std::chrono::milliseconds at_least;
    } cases[] = {
        {"the only address", {good}, 0ms},
        {"after one that refuses", {refused_, good}, 0ms},
        {"after one that never answers", {silent, good}, 250ms},
        {"after two that never answer", {silent, silent, good}, 500ms},
        {"before one that never answers", {good, silent}, 0ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t fds_before = kestravo_test::open_fd_count();
        const std::optional<Outcome> outcome = race(c.addresses);
        ASSERT_TRUE(outcome);
        ASSERT_TRUE(outcome->connected_to) << outcome->error;
        EXPECT_EQ(*outcome->connected_to, good);
        EXPECT_GE(outcome->took, c.at_least);
        // Well within the 20 s limit, and far from the seconds a SYN retry takes.
        EXPECT_LT(outcome->took, c.at_least + 3s);
        // The winner went with the coroutine that received it; no loser stayed open. The
        // accepted end waits in the listener's queue until it is taken here.
        EXPECT_EQ(kestravo_test::open_fd_count(), fds_before) << "a losing socket stayed open";
        asio::ip::tcp::socket accepted(io_);
        listener_.accept(accepted);
    }
}

TEST_F(AddressRaceTest, EveryAddressFailingGivesTheLastFailure) {
    const auto outcome = race({refused_, refused_});
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(outcome->connected_to);
    EXPECT_EQ(outcome->error, "Connection refused (os error 111)");
    EXPECT_LT(outcome->took, 5s) << "a refusal must not wait for the attempt delay";
}

TEST_F(AddressRaceTest, TheCallersLimitBoundsSilentAddressesAndClosesEverySocket) {
    const Endpoint silent = black_hole_.local_endpoint();
    const std::size_t fds_before = kestravo_test::open_fd_count();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(race({silent, silent, silent}, 1s));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 10s);
    // The cancelled attempts' handlers run with the io_context; then their sockets are gone.
    io_.restart();
    io_.poll();
    EXPECT_EQ(kestravo_test::open_fd_count(), fds_before);
}

TEST(InterleavedByFamily, FamiliesTakeTurnsStartingWithTheFirst) {
    const Endpoint a6 = endpoint("2001:db8::a", 22), b6 = endpoint("2001:db8::b", 22);
    const Endpoint c6 = endpoint("2001:db8::c", 22);
    const Endpoint a4 = endpoint("192.0.2.1", 22), b4 = endpoint("192.0.2.2", 22);
    struct {
        const char* name;
        Addresses in;
        Addresses out;
    } cases[] = {
        {"empty", {}, {}},
        {"one family", {a4, b4}, {a4, b4}},
        {"IPv6 first", {a6, b6, c6, a4, b4}, {a6, a4, b6, b4, c6}},
        {"IPv4 first", {a4, b4, a6}, {a4, a6, b4}},
        {"already mixed", {a6, a4, b6}, {a6, a4, b6}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(interleaved_by_family(c.in), c.out);
    }
}

}  // namespace
