#include "devices/auto_disabled.hpp"

#include <algorithm>

namespace kestravo_core::devices {

std::string_view reason_text(DisabledReason reason) {
    switch (reason) {
        case DisabledReason::ConfiguredOff: return "disabled_fields";
        case DisabledReason::RepeatedRefusals: return "repeated refusals";
    }
    return {};
}

void AutoDisabled::set(std::string field, State state) {
    std::lock_guard lock(mutex_);
    entries_.insert_or_assign(std::move(field), state);
}

std::optional<Disabled> AutoDisabled::check(std::string_view field,
                                            runtime::Clock::time_point now) const {
    std::lock_guard lock(mutex_);
    auto entry = entries_.find(field);
    if (entry == entries_.end()) {
        return std::nullopt;
    }
    if (std::holds_alternative<DisabledWithoutEnd>(entry->second)) {
        return Disabled{DisabledReason::RepeatedRefusals, std::nullopt};
    }
    const auto* until = std::get_if<DisabledUntil>(&entry->second);
    if (until != nullptr && now < until->until) {
        return Disabled{DisabledReason::RepeatedRefusals, runtime::time_left(until->until, now)};
    }
    return std::nullopt;
}

std::optional<Disabled> is_disabled(const config::DeviceConfig& settings,
                                    const AutoDisabled& automatic,
                                    std::string_view field) {
    // Resolution keeps the configured names sorted bytewise and unique.
    const auto& configured = settings.disabled_fields;
    if (std::binary_search(configured.begin(), configured.end(), field, std::less<>{})) {
        return Disabled{DisabledReason::ConfiguredOff, std::nullopt};
    }
    return automatic.check(field, runtime::Clock::now());
}

}  // namespace kestravo_core::devices
