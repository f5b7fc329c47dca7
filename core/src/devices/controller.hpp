#pragma once

#include "devices/exchange_error.hpp"
#include "devices/exchange_machine.hpp"
#include "devices/transport/transport.hpp"
#include "protocol/instruction.hpp"
#include "runtime/deadline.hpp"

#include <memory>
#include <optional>

namespace kestravo_core::devices {

/// One open connection and its exchange time limit; destroying the controller closes the
/// connection. Exchanges run one at a time (the device's exchange lock sees to it), each as an
/// `ExchangeMachine` that a `DeviceAttempt` advances.
class Controller {
public:
    static Controller create(std::unique_ptr<transport::Transport> transport,
                             util::Duration exchange_limit);

    /// One exchange under way: its logic and its deadline (none when it lies beyond the
    /// clock's range).
    struct Exchange {
        ExchangeMachine machine;
        std::optional<runtime::Clock::time_point> deadline;
    };

    /// Opens the exchange's span and starts its clock. The instruction must outlive the
    /// exchange.
    Exchange begin(const protocol::Instruction& instruction);
    /// The failure of an exchange whose deadline passed first.
    ExchangeError timed_out(const protocol::Instruction& instruction) const;

    transport::Transport& transport() { return *transport_; }

private:
    Controller(util::Duration exchange_limit, std::unique_ptr<transport::Transport> transport)
        : exchange_limit_(exchange_limit), transport_(std::move(transport)) {}

    util::Duration exchange_limit_;
    std::unique_ptr<transport::Transport> transport_;
};

}  // namespace kestravo_core::devices
