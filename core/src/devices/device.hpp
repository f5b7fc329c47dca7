#pragma once

#include "config/resolved_config.hpp"
#include "devices/auto_disabled.hpp"
#include "devices/controller.hpp"
#include "devices/device_error.hpp"
#include "devices/device_strand.hpp"
#include "devices/transport/connector.hpp"
#include "protocol/instruction.hpp"
#include "runtime/deadline.hpp"
#include "runtime/fifo_lock.hpp"

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kestravo_core::devices {

/// The state of a device's connection, guarded by its exchange lock.
struct ConnectionSlot {
    /// Present exactly while the device has an open connection.
    std::optional<Controller> controller;
    /// Set by a failed dial; user instructions do not dial before it.
    std::optional<runtime::Clock::time_point> cold_until;
};

/// One configured device at run time: its settings, the means to connect to it, and its
/// connection.
///
/// Exchanges are served one at a time, in the order they asked for the device's exchange lock,
/// which guards the slot and the transport. Two kinds of caller share that queue: a calling
/// thread (`execute_blocking`, or a fan-out that drives exchanges itself) does its own I/O,
/// while coroutines (`execute`, `keepalive_exchange`, and every dial) run on the device's
/// strand of the session's io_context. Shared: whoever runs an instruction keeps the device
/// alive until it completes.
class Device : public std::enable_shared_from_this<Device> {
public:
    /// The device's strand, which also names the device in every record its handlers emit.
    using Strand = DeviceStrand;

    static std::shared_ptr<Device> create(config::DeviceConfig settings,
                                          asio::io_context::executor_type executor,
                                          std::shared_ptr<transport::Connector> connector);

    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    const std::string& id() const { return settings_.id; }
    const config::DeviceConfig& settings() const { return settings_; }
    /// The strand all of this device's I/O runs on.
    const Strand& strand() const { return strand_; }

    /// A user instruction: refused at once when its field is disabled (before the exchange
    /// lock is requested), otherwise exchanged, respecting the cold mark.
    asio::awaitable<DeviceResult> execute(protocol::Instruction instruction);

    /// The keepalive's instruction: no disabled check, and the cold mark is ignored.
    asio::awaitable<DeviceResult> keepalive_exchange(protocol::Instruction instruction);

    /// A user instruction on the calling thread, which must not be one of the runtime's: the
    /// same checks and outcomes as `execute`; only a dial is handed to the runtime.
    DeviceResult execute_blocking(const protocol::Instruction& instruction);

    // The steps of an exchange, for a caller that drives several at once. All but
    // `disabled_refusal` require the exchange lock, held from `exchange_lock()`.
    using DialOutcome = std::expected<Controller, ConnectError>;

    runtime::FifoLock& exchange_lock() { return exchange_lock_; }
    /// The refusal of an instruction whose field is disabled (checked before the lock).
    std::optional<DeviceError> disabled_refusal(const std::string& instruction_name) const;
    /// Tells the automatic disabled-fields store a user instruction's final result; every
    /// driver calls it once per user instruction, never for the keepalive's.
    void record_outcome(const protocol::Instruction& instruction, const DeviceResult& result);
    /// The open connection, if any.
    Controller* connection() { return slot_.controller ? &*slot_.controller : nullptr; }
    /// Without a connection: the cold refusal, if a user instruction may not dial yet.
    std::optional<DeviceError> cold_refusal(bool ignore_cold) const;
    /// Dials on the runtime; `done` runs on a runtime thread with the outcome, which must then
    /// be passed to `store_dial`.
    void dial_then(std::function<void(DialOutcome)> done);
    /// Keeps the dial's connection, or marks the device cold and returns the connect failure.
    std::optional<DeviceError> store_dial(DialOutcome dialled);
    /// What an exchange's outcome means: the final result, or nothing when the instruction is
    /// to be tried once more on a fresh connection (a connection open before the call that
    /// turned out broken).
    std::optional<DeviceResult> settle(ExchangeResult outcome, bool had_connection, bool& retried);

private:
    struct Private {};

public:
    Device(Private,
           config::DeviceConfig settings,
           asio::io_context::executor_type executor,
           std::shared_ptr<transport::Connector> connector);

private:
    /// The common path; runs on the strand and keeps the device alive itself.
    static asio::awaitable<DeviceResult> exchange(std::shared_ptr<Device> self,
                                                  protocol::Instruction instruction,
                                                  bool ignore_cold);
    asio::awaitable<DeviceResult> exchange_locked(const protocol::Instruction& instruction,
                                                  bool ignore_cold);
    /// `execute_blocking` once the field is known not to be disabled.
    DeviceResult execute_blocking_locked(const protocol::Instruction& instruction);
    /// Opens a connection under the connect time limit.
    asio::awaitable<DialOutcome> dial();
    /// `dial` run on the strand, waited for by the calling thread.
    DialOutcome dial_blocking();

    const config::DeviceConfig settings_;
    const std::shared_ptr<transport::Connector> connector_;
    const std::shared_ptr<AutoDisabled> auto_disabled_;
    Strand strand_;
    runtime::FifoLock exchange_lock_;
    ConnectionSlot slot_;
};

}  // namespace kestravo_core::devices
