#pragma once

#include "devices/controller.hpp"
#include "devices/device_error.hpp"
#include "devices/exchange_machine.hpp"
#include "devices/transport/transport.hpp"
#include "protocol/instruction.hpp"
#include "runtime/deadline.hpp"
#include "runtime/fifo_lock.hpp"

#include <cstdint>
#include <expected>
#include <optional>

namespace kestravo_core::devices {

class Device;

/// Who asked. A user instruction is refused when its field is disabled or while the device is
/// cold; the keepalive's is neither checked nor held back.
enum class Origin : std::uint8_t { User, Keepalive };

/// What a dial produced: a controller for the new connection, or why there is none.
using DialOutcome = std::expected<Controller, ConnectError>;

/// One instruction's whole cycle on one device, as a step machine that never waits: the
/// disabled check, the exchange lock, the cold refusal, the dial, the exchange, what its
/// outcome means for the connection, and the one retry on a connection that broke while idle.
///
/// `step` goes as far as it can without waiting and says what it needs next. Its drivers (the
/// calling thread for a device call, the calling thread's fan-out for each member, and the
/// keepalive on the runtime) differ only in how they provide it:
///
/// - `Lock`: the device's exchange lock is taken; hand it over with `granted`.
/// - `Dial`: a dial (`Device::dial`, on the runtime); hand its outcome over with `dialled`.
/// - `Transport`: the transport would block; wait for `poll_target()` until `deadline()`, tell
///   `note_peer_gone` or `wait_failed` what the wait saw, and step again.
/// - `Turn`: more is ready at once; step again after other work had its turn.
/// - `Done`: `take_result()`; the exchange lock is released already.
///
/// The attempt holds the exchange lock from `granted` (or a free lock taken in `step`) until it
/// is done or destroyed. Destroyed in the middle of an exchange (its driver was cancelled), it
/// discards the connection, whose state is then unknown.
class DeviceAttempt {
public:
    enum class Need : std::uint8_t { Lock, Dial, Transport, Turn, Done };

    /// Both must outlive the attempt.
    DeviceAttempt(Device& device, const protocol::Instruction& instruction, Origin origin) noexcept
        : device_(device), instruction_(instruction), origin_(origin) {}
    ~DeviceAttempt();
    DeviceAttempt(const DeviceAttempt&) = delete;
    DeviceAttempt& operator=(const DeviceAttempt&) = delete;

    Need step(ExchangeMachine::ReadBuffer& read_buffer);

    void granted(runtime::FifoLock::Guard guard) noexcept;
    void dialled(DialOutcome outcome);
    /// What a `Transport` wait must watch, and until when (none: no deadline).
    transport::PollTarget poll_target();
    std::optional<runtime::Clock::time_point> deadline() const noexcept;
    /// The wait saw the peer close or reset the connection.
    void note_peer_gone() noexcept;
    /// The wait itself failed (`os_errno`, 0 when unknown): the exchange ends, and the
    /// connection, which was not seen to fail, stays.
    void wait_failed(int os_errno);

    DeviceResult take_result() { return std::move(*result_); }

private:
    enum class Phase : std::uint8_t { Start, Locking, Locked, Dialling, Exchanging, Done };

    Need begin_or_dial(ExchangeMachine::ReadBuffer& read_buffer);
    Need advance(ExchangeMachine::ReadBuffer& read_buffer);
    /// What an exchange's outcome means: the end, or one more try on a fresh connection, begun
    /// at once when a read buffer is at hand.
    Need settle(ExchangeResult outcome, ExchangeMachine::ReadBuffer* read_buffer);
    Need finish(DeviceResult result);

    Device& device_;
    const protocol::Instruction& instruction_;
    const Origin origin_;
    Phase phase_ = Phase::Start;
    bool had_connection_ = false;
    bool retried_ = false;
    runtime::FifoLock::Guard guard_;
    std::optional<Controller::Exchange> exchange_;
    std::optional<DeviceResult> result_;
};

}  // namespace kestravo_core::devices
