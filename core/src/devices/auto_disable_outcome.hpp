#pragma once

// Where the outcome of a user instruction reaches the device's `AutoDisabled` store: the one
// call every driver of a device makes once it knows an instruction's final result.

#include "config/resolved_config.hpp"
#include "devices/auto_disabled.hpp"
#include "devices/device_error.hpp"
#include "protocol/instruction.hpp"

namespace kestravo_core::devices {

/// Counts a refusal (an `E` reply) of the instruction's field, or starts its count again on
/// any other reply; switches the field off, and logs it, when the count reaches the device's
/// `auto_disable_after`. Commands are not fields and count for nothing; neither do failures
/// that are not replies (no connection, a time limit, a disabled field).
void record_outcome(AutoDisabled& store,
                    const config::DeviceConfig& settings,
                    const protocol::Instruction& instruction,
                    const DeviceResult& result);

}  // namespace kestravo_core::devices
