#pragma once

#include "config/resolved_config.hpp"
#include "runtime/deadline.hpp"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kestravo_core::devices {

/// Why a field is refused before anything is sent.
enum class DisabledReason : std::uint8_t {
    ConfiguredOff,     // named in the device's `disabled_fields`
    RepeatedRefusals,  // switched off at run time in the device's `AutoDisabled` store
};

/// "disabled_fields" or "repeated refusals".
std::string_view reason_text(DisabledReason reason);

/// A disabled field: the reason, and how long until it is tried again when that is known.
struct Disabled {
    DisabledReason reason;
    std::optional<util::Duration> retry_in;
};

/// Fields of one device switched off at run time, behind one lock held only for a lookup.
///
/// Nothing in the device layer fills it yet; `set` is the hook for whatever will. Entries are
/// read through `is_disabled` with the reason `RepeatedRefusals`.
class AutoDisabled {
public:
    struct NotDisabled {};
    struct DisabledWithoutEnd {};
    struct DisabledUntil {
        runtime::Clock::time_point until;
    };
    using State = std::variant<NotDisabled, DisabledWithoutEnd, DisabledUntil>;

    /// Records the state of a field, by canonical name.
    void set(std::string field, State state);

    /// The entry's verdict at `now`: an entry disabled until an instant counts as enabled from
    /// that instant on, without being changed.
    std::optional<Disabled> check(std::string_view field, runtime::Clock::time_point now) const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, State, std::less<>> entries_;
};

/// The configured set first (no end), the automatic store second.
std::optional<Disabled> is_disabled(const config::DeviceConfig& settings,
                                    const AutoDisabled& automatic,
                                    std::string_view field);

}  // namespace kestravo_core::devices
