#pragma once

#include "devices/transport/transport.hpp"

#include <poll.h>

#include <chrono>
#include <deque>
#include <functional>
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
    /// Nothing more ever arrives. An exhausted script does the same.
    TransportScript& stall();

    std::vector<std::string> sent() const;
    std::size_t reads() const;
    bool destroyed() const;
    /// Every step has been played.
    bool exhausted() const;
    /// A wait on the runtime was cancelled.
    bool cancelled() const;
    /// Runs `observe` on the thread that destroys the transport, as it is destroyed.
    TransportScript& on_destroyed(std::function<void()> observe);

    // Used by FakeTransport.
    std::optional<Step> take();
    void put_back(Step step);
    void note_sent(std::string bytes);
    void note_read();
    void note_cancelled();
    void note_destroyed();

private:
    mutable std::mutex mutex_;
    std::deque<Step> steps_;
    std::vector<std::string> sent_;
    std::size_t reads_ = 0;
    bool destroyed_ = false;
    bool cancelled_ = false;
    std::function<void()> on_destroyed_;
};

/// A transport that plays a script. A scripted receive (bytes, end, failure) is due `delay`
/// after the transport first asked for it; until then the transport would block, and a timer
/// descriptor that becomes readable when the step is due serves as its poll target, so both a
/// polling thread and a coroutine on the runtime can wait for it. Steps scripted before a send
/// are due before the instruction goes out (bytes that arrive while no exchange waits).
class FakeTransport final : public devices::transport::Transport {
public:
    explicit FakeTransport(std::shared_ptr<TransportScript> script);
    ~FakeTransport() override;

    devices::transport::IoResult try_send(std::string_view bytes) override;
    devices::transport::IoResult try_recv(std::span<char> buffer) override;
    devices::transport::PollTarget poll_target() override { return {timer_fd_, POLLIN}; }
    asio::awaitable<devices::transport::WaitOutcome> wait(
        std::optional<runtime::Clock::time_point> deadline) override;

private:
    /// Makes the timer descriptor readable at `due`, or never.
    void arm(std::optional<std::chrono::steady_clock::time_point> due);

    std::shared_ptr<TransportScript> script_;
    int timer_fd_ = -1;
    /// When the step at the front of the script is due, once the transport has asked for it.
    std::optional<std::chrono::steady_clock::time_point> due_;
};

}  // namespace kestravo_core::testing
