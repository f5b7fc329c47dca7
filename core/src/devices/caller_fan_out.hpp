#pragma once

#include "devices/device.hpp"
#include "protocol/instruction.hpp"
#include "runtime/fifo_lock.hpp"

#include <poll.h>

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace kestravo_core::devices {

/// One fan-out driven by the calling thread: every member's exchange lock is asked for at
/// once (taken on the spot when free, queued otherwise), each exchange starts when its lock is
/// granted (after a dial on the runtime when the member has no connection), and the thread
/// waits on all connections at once, plus one wake-up descriptor for grants and dials that
/// other threads hand over. A member's lock is released the moment the member is done.
class CallerFanOut {
public:
    CallerFanOut(const std::vector<std::shared_ptr<Device>>& members,
                 const protocol::Instruction& instruction);
    ~CallerFanOut();
    CallerFanOut(const CallerFanOut&) = delete;
    CallerFanOut& operator=(const CallerFanOut&) = delete;

    /// Runs every member to its outcome; outcomes in member order.
    std::vector<std::optional<DeviceResult>> run();

private:
    struct Member;
    /// What another thread hands over: a granted lock or a dial's outcome.
    struct Handover {
        std::size_t index;
        std::optional<runtime::FifoLock::Guard> grant;
        std::optional<Device::DialOutcome> dialled;
    };

    void start(std::size_t index);
    void granted(std::size_t index, runtime::FifoLock::Guard guard);
    void begin_attempt(std::size_t index);
    void dialled(std::size_t index, Device::DialOutcome outcome);
    void advance(std::size_t index);
    void finish(std::size_t index, DeviceResult result);
    void wait_once();
    void hand_over(Handover handover);
    void take_handovers();
    int wake_fd();

    const std::vector<std::shared_ptr<Device>>& devices_;
    const protocol::Instruction& instruction_;
    std::unique_ptr<Member[]> members_;
    /// Members are read one after another on this thread, so they share one read buffer.
    ExchangeMachine::ReadBuffer read_buffer_;
    std::vector<std::optional<DeviceResult>> outcomes_;
    std::size_t remaining_ = 0;
    /// What one wait polls: the exchanging members' sockets (then the wake-up descriptor) and
    /// which member each socket belongs to.
    std::vector<pollfd> poll_fds_;
    std::vector<std::size_t> polled_members_;

    std::mutex mutex_;
    std::vector<Handover> handovers_;
    int wake_fd_ = -1;
};

}  // namespace kestravo_core::devices
