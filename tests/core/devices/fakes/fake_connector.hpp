#pragma once

#include "devices/fakes/fake_transport.hpp"
#include "devices/transport/connect_turns.hpp"
#include "devices/transport/connector.hpp"

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace kestravo_core::testing {

/// A connector that answers each dial of a device with the next planned outcome: a
/// `FakeTransport` playing a script, a failure text, or a stall until cancelled. A dial with
/// no plan left fails the test.
class FakeConnector final : public devices::transport::Connector {
public:
    static std::shared_ptr<FakeConnector> make() { return std::make_shared<FakeConnector>(); }

    FakeConnector& succeed(const std::string& device,
                           std::shared_ptr<TransportScript> script,
                           std::chrono::milliseconds delay = {});
    FakeConnector& fail(const std::string& device,
                        std::string text,
                        std::chrono::milliseconds delay = {});
    FakeConnector& stall(const std::string& device);
    /// Report a cancelled dial as a failure text instead of the cancellation.
    FakeConnector& cancellation_as_error();
    /// Runs at most `at_once` connects at once; the others wait their turn (call it before
    /// any dial).
    FakeConnector& bounded(std::size_t at_once);
    const devices::transport::ConnectTurns* turns() const { return turns_.get(); }

    std::size_t dials(const std::string& device) const;
    /// Dials that were cancelled while they waited.
    std::size_t cancelled_dials() const;

    asio::awaitable<std::expected<devices::transport::ConnectTurn, std::string>> take_turn(
        util::Duration connect_limit) override;
    asio::awaitable<std::expected<std::unique_ptr<devices::transport::Transport>, std::string>>
    connect(const config::DeviceConfig& device, devices::transport::ConnectTurn turn) override;

private:
    enum class Kind { Succeed, Fail, Stall };
    struct Plan {
        Kind kind;
        std::shared_ptr<TransportScript> script;
        std::string text;
        std::chrono::milliseconds delay{0};
    };

    mutable std::mutex mutex_;
    std::map<std::string, std::deque<Plan>> plans_;
    std::map<std::string, std::size_t> dials_;
    std::size_t cancelled_dials_ = 0;
    bool cancellation_as_error_ = false;
    std::unique_ptr<devices::transport::ConnectTurns> turns_;
};

}  // namespace kestravo_core::testing
