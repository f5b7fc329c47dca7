#pragma once

#include "config/resolved_config.hpp"
#include "devices/auto_disabled.hpp"
#include "devices/controller.hpp"
#include "devices/device_attempt.hpp"
#include "devices/device_error.hpp"
#include "devices/device_strand.hpp"
#include "devices/transport/connector.hpp"
#include "protocol/instruction.hpp"
#include "runtime/deadline.hpp"
#include "runtime/fifo_lock.hpp"

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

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
/// Every instruction runs as a `DeviceAttempt`, whatever drives it: `execute` on the calling
/// thread, the calling thread's fan-out for a group member, `keepalive_exchange` on the
/// runtime. They share one first-come-first-served exchange lock, which guards the slot. Dials
/// always run on the device's strand of the runtime's io_context. Shared: whoever runs an
/// instruction keeps the device alive until it completes.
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
    /// The strand all of this device's runtime work runs on.
    const Strand& strand() const { return strand_; }

    /// A user instruction, driven by the calling thread (never one of the runtime's): refused
    /// at once when its field is disabled, held back while the device is cold, and otherwise
    /// exchanged on this thread; only a dial is handed to the runtime.
    DeviceResult execute(const protocol::Instruction& instruction);

    /// The keepalive's instruction, driven on the device's strand as a task of its own that
    /// keeps the device alive: no disabled check, and the cold mark is ignored. Completes
    /// `token` with `(std::exception_ptr, DeviceResult)`; `asio::use_awaitable` makes it an
    /// awaitable. Cancellation (of the awaiting coroutine, or through a slot bound to the
    /// handler) abandons it where it waits.
    template <class CompletionToken>
    auto keepalive_exchange(protocol::Instruction instruction, CompletionToken&& token) {
        return asio::co_spawn(strand_, drive_keepalive(shared_from_this(), std::move(instruction)),
                              std::forward<CompletionToken>(token));
    }

    /// Opens a connection under the connect time limit; runs on the device's strand.
    asio::awaitable<DialOutcome> dial();
    /// `dial` as a task of its own that keeps the device alive; `done` runs on a runtime
    /// thread with the outcome.
    void dial_then(std::function<void(DialOutcome)> done);

    /// The refusal of a user instruction whose field is disabled.
    std::optional<DeviceError> disabled_refusal(const std::string& instruction_name) const;

    runtime::FifoLock& exchange_lock() { return exchange_lock_; }

private:
    struct Private {};

public:
    Device(Private,
           config::DeviceConfig settings,
           asio::io_context::executor_type executor,
           std::shared_ptr<transport::Connector> connector);

private:
    friend class DeviceAttempt;

    static asio::awaitable<DeviceResult> drive_keepalive(std::shared_ptr<Device> self,
                                                         protocol::Instruction instruction);
    /// `dial` run on the runtime, waited for by the calling thread.
    DialOutcome dial_blocking();

    const config::DeviceConfig settings_;
    const std::shared_ptr<transport::Connector> connector_;
    const std::shared_ptr<AutoDisabled> auto_disabled_;
    Strand strand_;
    runtime::FifoLock exchange_lock_;
    ConnectionSlot slot_;
};

}  // namespace kestravo_core::devices
