/*
 * Turns the final result of a user instruction into an outcome for the device's `AutoDisabled`
 * store, and logs when the store switches a field off. `outcome_of` maps a success to `Answered`
 * and an exchange error of kind `Refused` to `Refused`; any other failure yields no outcome.
 * `record_outcome` then drops what is not counted and passes the rest to `AutoDisabled::record`.
 */
#include "devices/auto_disable_outcome.hpp"

#include "protocol/catalogue.hpp"
#include "tracing/record.hpp"
#include "tracing/targets.hpp"
#include "util/duration_notation.hpp"

#include <variant>

namespace kestravo_core::devices {
namespace {

// An empty result means the failure was no reply from the device, so it neither adds a refusal nor
// restarts the count.
std::optional<AutoDisabled::Outcome> outcome_of(const DeviceResult& result) {
    if (result) {
        return AutoDisabled::Outcome::Answered;
    }
    const auto& exchange = result.error().exchange_error();
    if (exchange && exchange->kind() == ExchangeError::Kind::Refused) {
        return AutoDisabled::Outcome::Refused;
    }
    return std::nullopt;
}

}  // namespace

void record_outcome(AutoDisabled& store,
                    const config::DeviceConfig& settings,
                    const protocol::Instruction& instruction,
                    const DeviceResult& result) {
    // A threshold of 0 turns the feature off; `record` returns early on it too, so this check also
    // skips classifying the result and looking up the name.
    if (settings.auto_disable_after == 0) {
        return;
    }
    const auto outcome = outcome_of(result);
    // Only what can be disabled is counted: reads and registers, never a command.
    if (!outcome || !protocol::canonical_field_name(instruction.name)) {
        return;
    }
    // `record` answers a state only for the refusal that reached the threshold, so each switch-off
    // is logged once.
    const auto switched = store.record(settings, instruction.name, *outcome);
    if (!switched) {
        return;
    }
    // With `self_heal` set, the log also says when the field will be tried again.
    if (settings.self_heal) {
        KESTRAVO_EVENT(
            tracing::Level::Info, tracing::targets::auto_disabled, "field switched off",
            tracing::field::plain("device", settings.id),
            tracing::field::plain("field", instruction.name),
            tracing::field::decimal("refusals", settings.auto_disable_after),
            tracing::field::plain("retry_in", util::duration_notation(*settings.self_heal)));
    } else {
        KESTRAVO_EVENT(tracing::Level::Info, tracing::targets::auto_disabled, "field switched off",
                       tracing::field::plain("device", settings.id),
                       tracing::field::plain("field", instruction.name),
                       tracing::field::decimal("refusals", settings.auto_disable_after));
    }
}

}  // namespace kestravo_core::devices
