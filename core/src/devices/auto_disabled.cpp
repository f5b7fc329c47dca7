/*
 * Tracks, per device, the fields switched off after repeated refusals, and combines them with the
 * configured `disabled_fields`. `record` counts consecutive refusals per field and switches the
 * field off at `auto_disable_after`. `check` reads a field's state and turns a timed entry back on
 * once its end has passed. `is_disabled` asks the configured list first and the store second. One
 * mutex guards every read and write of the entries.
 */
#include "devices/auto_disabled.hpp"

#include "tracing/record.hpp"
#include "tracing/targets.hpp"

#include <algorithm>

namespace kestravo_core::devices {

std::string_view reason_text(DisabledReason reason) {
    switch (reason) {
        case DisabledReason::ConfiguredOff: return "disabled_fields";
        case DisabledReason::RepeatedRefusals: return "repeated refusals";
    }
    // Reached only for a value outside the enumerators, which yields an empty view.
    return {};
}

void AutoDisabled::set(std::string field, State state) {
    std::lock_guard lock(mutex_);
    // Replacing the entry also sets its refusal count back to 0.
    entries_.insert_or_assign(std::move(field), Entry{state, 0});
}

AutoDisabled::Verdict AutoDisabled::check(std::string_view field, runtime::Clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto entry = entries_.find(field);
    if (entry == entries_.end()) {
        return {};
    }
    State& state = entry->second.state;
    if (std::holds_alternative<DisabledWithoutEnd>(state)) {
        return {Disabled{DisabledReason::RepeatedRefusals, std::nullopt}, false};
    }
    const auto* until = std::get_if<DisabledUntil>(&state);
    if (until == nullptr) {
        return {};
    }
    // Example: an entry disabled until t=100 is reported disabled at t=99 with the time left, and
    // at t=100 it is reset to enabled.
    if (now < until->until) {
        return {Disabled{DisabledReason::RepeatedRefusals, runtime::time_left(until->until, now)},
                false};
    }
    // Its time off is over: it gets as many refusals as the first time before it goes again.
    entry->second = Entry{NotDisabled{}, 0};
    return {std::nullopt, true};
}

std::optional<AutoDisabled::State> AutoDisabled::record(const config::DeviceConfig& settings,
                                                        std::string_view field,
                                                        Outcome outcome) {
    if (settings.auto_disable_after == 0) {
        return std::nullopt;
    }
    std::lock_guard lock(mutex_);
    auto entry = entries_.find(field);
    // An answer clears the count but leaves a disabled state as it is; a field without an entry
    // needs nothing.
    if (outcome == Outcome::Answered) {
        if (entry != entries_.end()) {
            entry->second.refusals = 0;
        }
        return std::nullopt;
    }
    if (entry == entries_.end()) {
        entry = entries_.emplace(std::string(field), Entry{NotDisabled{}, 0}).first;
    }
    // An instruction that passed its check just before the field went off changes nothing.
    if (!std::holds_alternative<NotDisabled>(entry->second.state) ||
        ++entry->second.refusals < settings.auto_disable_after) {
        return std::nullopt;
    }
    const std::optional<runtime::Clock::time_point> until =
        settings.self_heal ? runtime::deadline_after(*settings.self_heal) : std::nullopt;
    // Example: with `auto_disable_after` 3, the third refusal in a row lands here; the field is
    // off until now plus `self_heal`, or with no end, and its count restarts at 0.
    entry->second = Entry{until ? State(DisabledUntil{*until}) : State(DisabledWithoutEnd{}), 0};
    return entry->second.state;
}

std::optional<Disabled> is_disabled(const config::DeviceConfig& settings,
                                    AutoDisabled& automatic,
                                    std::string_view field) {
    // Resolution keeps the configured names sorted bytewise and unique.
    const auto& configured = settings.disabled_fields;
    // `std::less<>` compares the `string_view` with the stored strings without building a string.
    if (std::binary_search(configured.begin(), configured.end(), field, std::less<>{})) {
        return Disabled{DisabledReason::ConfiguredOff, std::nullopt};
    }
    // `healed` is true only on the check that resets an entry, so each recovery is logged once.
    AutoDisabled::Verdict verdict = automatic.check(field, runtime::Clock::now());
    if (verdict.healed) {
        KESTRAVO_EVENT(tracing::Level::Info, tracing::targets::auto_disabled,
                       "field switched on again", tracing::field::plain("device", settings.id),
                       tracing::field::plain("field", field));
    }
    return verdict.disabled;
}

}  // namespace kestravo_core::devices
