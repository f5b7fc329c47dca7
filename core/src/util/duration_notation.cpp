/*
 * Formats a duration for display by picking the largest unit its value reaches and writing the
 * whole part and a trimmed remainder.
 */
#include "util/duration_notation.hpp"

#include <cstdint>

namespace kestravo_core::util {

std::string duration_notation(std::chrono::nanoseconds duration) {
    struct Unit {
        std::uint64_t nanos;
        int fraction_digits;
        const char* suffix;
    };
    static constexpr Unit k_units[] = {
        {1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "\xC2\xB5s"}, {1, 0, "ns"}};

    // Negative durations are clamped to zero, so they print as 0ns.
    std::uint64_t nanos = duration.count() < 0 ? 0 : static_cast<std::uint64_t>(duration.count());
    const Unit* unit = &k_units[3];
    // Units run from largest to smallest, so the first one the value reaches wins; zero reaches
    // none and keeps ns.
    for (const Unit& candidate : k_units) {
        if (nanos >= candidate.nanos) {
            unit = &candidate;
            break;
        }
    }
    std::string out = std::to_string(nanos / unit->nanos);
    std::uint64_t fraction = nanos % unit->nanos;
    if (fraction != 0) {
        std::string digits = std::to_string(fraction);
        // Leading zeros are restored before trailing ones are cut: 1.05s has fraction 50000000,
        // which is padded to 050000000 and trimmed to 05.
        digits.insert(0, static_cast<std::size_t>(unit->fraction_digits) - digits.size(), '0');
        digits.erase(digits.find_last_not_of('0') + 1);
        out += '.';
        out += digits;
    }
    out += unit->suffix;
    return out;
}

}  // namespace kestravo_core::util
