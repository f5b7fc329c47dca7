/*
 * Wraps one connected transport with a fixed exchange time limit. `create` builds it, `begin`
 * starts an `ExchangeMachine` on the transport with a deadline `exchange_limit` from now, and
 * `timed_out` builds the error for an exchange that outlived it.
 */
#include "devices/controller.hpp"

#include "tracing/record.hpp"
#include "tracing/targets.hpp"
#include "util/uuid.hpp"

namespace kestravo_core::devices {

Controller Controller::create(std::unique_ptr<transport::Transport> transport,
                              util::Duration exchange_limit) {
    return Controller(exchange_limit, std::move(transport));
}

Controller::Exchange Controller::begin(const protocol::Instruction& instruction) {
    [[maybe_unused]] tracing::Span span =
        KESTRAVO_SPAN(tracing::Level::Debug, tracing::targets::controller, "exchange",
                      tracing::field::plain("exchange_id", util::new_uuid_v4()),
                      tracing::field::plain("instruction", instruction.name));
    return Exchange{ExchangeMachine(*transport_, instruction),
                    runtime::deadline_after(exchange_limit_)};
}

// The error carries the instruction name and the configured limit, not the time actually spent.
ExchangeError Controller::timed_out(const protocol::Instruction& instruction) const {
    return ExchangeError::timed_out(instruction.name, exchange_limit_);
}

}  // namespace kestravo_core::devices
