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

/// Fields of one device switched off at run time, behind one lock held only for a lookup or an
/// update.
///
/// Filled by the outcomes of user instructions (`record`): after `auto_disable_after`
/// refusals of one field in a row, the field is switched off, for `self_heal_secs` or for as
/// long as the device exists. Entries are read through `is_disabled` with the reason
/// `RepeatedRefusals`.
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

    /// What a field's check found: whether it is disabled, and whether it came back just now
    /// (its time off ended since the last check), which is said once.
    struct Verdict {
        std::optional<Disabled> disabled;
        bool healed = false;
    };

    /// The entry's verdict at `now`: an entry disabled until an instant counts as enabled from
    /// that instant on, and its count of refusals starts again.
    Verdict check(std::string_view field, runtime::Clock::time_point now);

    /// What one user instruction's outcome says about its field.
    enum class Outcome : std::uint8_t {
        Refused,   // the device answered with an error code
        Answered,  // any other reply
    };

    /// Counts a refusal or, for any other reply, starts the count again. The refusal that
    /// makes `settings.auto_disable_after` in a row switches the field off and answers the
    /// state it now has; nothing happens when `auto_disable_after` is 0.
    std::optional<State> record(const config::DeviceConfig& settings,
                                std::string_view field,
                                Outcome outcome);

private:
    struct Entry {
        State state;
        std::uint32_t refusals = 0;  // in a row, while not disabled
    };
    mutable std::mutex mutex_;
    std::map<std::string, Entry, std::less<>> entries_;
};

/// The configured set first (no end), the automatic store second. A field whose time off has
/// just ended is logged as switched on again.
std::optional<Disabled> is_disabled(const config::DeviceConfig& settings,
                                    AutoDisabled& automatic,
                                    std::string_view field);

}  // namespace kestravo_core::devices
