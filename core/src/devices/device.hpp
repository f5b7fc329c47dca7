#pragma once

#include "config/resolved_config.hpp"
#include "devices/auto_disabled.hpp"
#include "devices/controller.hpp"
#include "devices/device_error.hpp"
#include "devices/transport/connector.hpp"
#include "protocol/instruction.hpp"
#include "runtime/deadline.hpp"
#include "runtime/fifo_lock.hpp"

#include <asio/io_context.hpp>
#include <asio/awaitable.hpp>
#include <asio/strand.hpp>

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
/// Everything that touches the slot or the transport runs on the device's own strand, so
/// `execute` and `keepalive_exchange` may be awaited from a coroutine on any executor of the
/// session's io_context. Exchanges are served one at a time, in the order they asked for the
/// device's exchange lock. Shared: whoever runs an instruction keeps the device alive until it
/// completes.
class Device : public std::enable_shared_from_this<Device> {
public:
    /// A strand of the io_context itself, not of a type-erased executor: wrapping an erased
    /// executor again costs heap allocations on every hop of every exchange.
    using Strand = asio::strand<asio::io_context::executor_type>;

    static std::shared_ptr<Device> create(config::DeviceConfig settings,
                                          asio::io_context::executor_type executor,
                                          std::shared_ptr<transport::Connector> connector);

    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    const std::string& id() const { return settings_.id; }
    const config::DeviceConfig& settings() const { return settings_; }
    AutoDisabled& auto_disabled() { return *auto_disabled_; }
    /// The strand all of this device's I/O runs on.
    const Strand& strand() const { return strand_; }

    /// A user instruction: refused at once when its field is disabled (before the exchange
    /// lock is requested), otherwise exchanged, respecting the cold mark.
    asio::awaitable<DeviceResult> execute(protocol::Instruction instruction);

    /// The keepalive's instruction: no disabled check, and the cold mark is ignored.
    asio::awaitable<DeviceResult> keepalive_exchange(protocol::Instruction instruction);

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
    /// Opens a connection under the connect time limit.
    asio::awaitable<std::expected<Controller, ConnectError>> dial();

    const config::DeviceConfig settings_;
    const std::shared_ptr<transport::Connector> connector_;
    const std::shared_ptr<AutoDisabled> auto_disabled_;
    Strand strand_;
    runtime::FifoLock exchange_lock_;
    ConnectionSlot slot_;
};

}  // namespace kestravo_core::devices
