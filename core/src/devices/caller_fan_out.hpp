#pragma once

#include "devices/device.hpp"
#include "devices/device_attempt.hpp"
#include "protocol/instruction.hpp"
#include "runtime/fifo_lock.hpp"

#include <poll.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace kestravo_core::devices {

/// The fan-out driver: the calling thread drives every member's `DeviceAttempt` at once. Each
/// member's exchange lock is taken on the spot when free and queued for otherwise; a member
/// without a connection dials on the runtime; the thread waits on every exchanging member's
/// connection at once, plus one wake-up descriptor through which other threads hand over lock
/// grants and dial outcomes. A member's lock is released the moment the member is done, so
/// fan-outs over overlapping groups cannot block each other.
class CallerFanOut {
public:
    CallerFanOut(const std::vector<std::shared_ptr<Device>>& members,
                 const protocol::Instruction& instruction);
    ~CallerFanOut();
    CallerFanOut(const CallerFanOut&) = delete;
    CallerFanOut& operator=(const CallerFanOut&) = delete;

    /// Runs every member to its result; results in member order.
    std::vector<DeviceResult> run();

    /// Called by a thread that handed something over, once the fan-out may have returned.
    /// Tests set it to hold that thread there and show that nothing of the fan-out is touched
    /// afterwards.
    static std::atomic<void (*)()> after_hand_over_for_tests;

private:
    struct Member;
    /// What another thread hands over: a granted lock or a dial's outcome.
    struct Handover {
        std::size_t index;
        std::optional<runtime::FifoLock::Guard> grant;
        std::optional<DialOutcome> dialled;
    };

    void drive(std::size_t index);
    void wait_once();
    /// Never allocates: `expect_handover` made room for one hand-over per member, and a member
    /// has at most one outstanding (a queued lock or a dial). Called on other threads.
    void hand_over(Handover handover) noexcept;
    void take_handovers();
    /// Makes the room for hand-overs and the wake-up descriptor before anything can be
    /// handed over.
    void expect_handover();

    const std::vector<std::shared_ptr<Device>>& devices_;
    const protocol::Instruction& instruction_;
    std::unique_ptr<Member[]> members_;
    /// Members are advanced one after another on this thread, so they share one read buffer.
    ExchangeMachine::ReadBuffer read_buffer_;
    std::size_t remaining_ = 0;
    /// What one wait polls: the waiting members' sockets (then the wake-up descriptor) and
    /// which member each socket belongs to. Kept across waits for their capacity.
    std::vector<pollfd> poll_fds_;
    std::vector<std::size_t> polled_members_;

    /// Guards `handovers_` and `wake_fd_`, which other threads touch.
    std::mutex mutex_;
    std::vector<Handover> handovers_;
    std::vector<Handover> taken_;
    int wake_fd_ = -1;
};

}  // namespace kestravo_core::devices
