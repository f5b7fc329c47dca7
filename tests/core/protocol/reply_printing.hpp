/*
 * Provides `PrintTo` overloads in the protocol namespace, which GoogleTest finds by
 * argument-dependent lookup. Failed comparisons then show each reply value or scan outcome by name
 * and contents. The overloads for `ReplyValue` and `ScanOutcome` visit the variant and call the
 * overload of whatever alternative it holds. A `ScanOutcome` that holds a `ReplyValue` passes
 * through both visits.
 */
#pragma once

// Readable GoogleTest failure output for reply values and scan outcomes.

#include "protocol/reply_scanner.hpp"

#include <ostream>

namespace kestravo_core::protocol {

inline void PrintTo(const Text& v, std::ostream* os) { *os << "Text{\"" << v.text << "\"}"; }
inline void PrintTo(const Port& v, std::ostream* os) { *os << "Port{" << v.number << "}"; }
inline void PrintTo(const Integer& v, std::ostream* os) { *os << "Integer{" << v.number << "}"; }
// The bool prints with default stream flags, as 1 or 0.
inline void PrintTo(const Flag& v, std::ostream* os) { *os << "Flag{" << v.value << "}"; }
inline void PrintTo(const MacAddress& v, std::ostream* os) {
    *os << "MacAddress{" << text_form(v) << "}";
}
inline void PrintTo(const Acknowledged& v, std::ostream* os) {
    *os << "Acknowledged{\"" << v.echo << "\"}";
}
inline void PrintTo(const RecordingState& v, std::ostream* os) {
    *os << "RecordingState{" << text_form(v) << "}";
}
inline void PrintTo(const Alarms& v, std::ostream* os) {
    *os << "Alarms{";
    // Each alarm prints as `<"name","level">`, so empty names and surrounding spaces stay visible.
    for (const Alarm& alarm : v.items) {
        *os << "<\"" << alarm.name << "\",\"" << alarm.level << "\">";
    }
    *os << "}";
}
inline void PrintTo(const Pending&, std::ostream* os) { *os << "Pending"; }
inline void PrintTo(const SisError& v, std::ostream* os) { *os << "SisError{" << v.text() << "}"; }
// Every alternative needs an overload here, or the visit fails to compile.
inline void PrintTo(const ReplyValue& v, std::ostream* os) {
    std::visit([os](const auto& value) { PrintTo(value, os); }, v);
}
inline void PrintTo(const ScanOutcome& v, std::ostream* os) {
    std::visit([os](const auto& value) { PrintTo(value, os); }, v);
}

}  // namespace kestravo_core::protocol
