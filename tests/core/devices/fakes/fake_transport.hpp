#pragma once

#include "devices/transport/transport.hpp"

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kestravo_core::testing {

/// What a scripted connection does, step by step, and what happened to it. Shared between the
/// test and the `FakeTransport` that plays it.
class TransportScript {
public:
    enum class Kind { ExpectSend, FailSend, Reply, Close, FailRecv, Stall };
    struct Step {
        Kind kind;
        std::string bytes;  // ExpectSend: the bytes expected; Reply: the chunk; Fail*: the text
        std::chrono::milliseconds delay{0};
    };

    static std::shared_ptr<TransportScript> make() { return std::make_shared<TransportScript>(); }

    /// The next `send` must carry exactly these bytes.
    TransportScript& expect_send(std::string bytes);
    TransportScript& fail_send(std::string text);
    /// The next `recv` waits `delay`, then yields these bytes (over several reads if they do
    /// not fit the buffer).
    TransportScript& reply(std::string bytes, std::chrono::milliseconds delay = {});
    /// The next `recv` waits `delay`, then reports the end of the stream.
    TransportScript& close(std::chrono::milliseconds delay = {});
    TransportScript& fail_recv(std::string text);
    /// The next `recv` waits until it is cancelled. An exhausted script does the same.
    TransportScript& stall();
    /// Report a cancelled operation as a transport error instead of the cancellation.
    TransportScript& cancellation_as_error();

    std::vector<std::string> sent() const;
    std::size_t reads() const;
    bool destroyed() const;
    /// Every step has been played.
    bool exhausted() const;
    /// A send or receive was cancelled while it waited.
    bool cancelled() const;

    // Used by FakeTransport.
    std::optional<Step> take();
    void put_back(Step step);
    void note_sent(std::string bytes);
    void note_read();
    void note_cancelled();
    void note_destroyed();
    bool reports_cancellation_as_error() const;

private:
    mutable std::mutex mutex_;
    std::deque<Step> steps_;
    std::vector<std::string> sent_;
    std::size_t reads_ = 0;
    bool destroyed_ = false;
    bool cancelled_ = false;
    bool cancellation_as_error_ = false;
};

/// A transport that plays a script; its waits are timers on the caller's executor and can be
/// cancelled through the caller's cancellation slot.
class FakeTransport final : public devices::transport::Transport {
public:
    explicit FakeTransport(std::shared_ptr<TransportScript> script) : script_(std::move(script)) {}
    ~FakeTransport() override { script_->note_destroyed(); }

    asio::awaitable<std::expected<void, devices::transport::TransportError>> send(
        std::string_view bytes) override;
    asio::awaitable<std::expected<std::size_t, devices::transport::TransportError>> recv(
        std::span<char> buffer) override;
    tracing::Span span() const override { return tracing::Span{}; }

private:
    /// Waits; false when cancelled and the script wants that reported as an error.
    asio::awaitable<bool> wait(std::chrono::steady_clock::duration duration);

    std::shared_ptr<TransportScript> script_;
};

}  // namespace kestravo_core::testing
