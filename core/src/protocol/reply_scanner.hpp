#pragma once

#include "protocol/reply_kind.hpp"
#include "protocol/reply_value.hpp"
#include "protocol/sis_error.hpp"
#include "util/utf8.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kestravo_core::protocol {

/// `parse_reply` of the received text: the value of the first position where the kind's
/// grammar matches followed by CR LF, or nothing. Stateless reference form.
std::optional<ReplyValue> parse_reply(const ReplyKind& kind, std::string_view received);

struct Pending {
    friend bool operator==(const Pending&, const Pending&) = default;
};
using ScanOutcome = std::variant<Pending, SisError, ReplyValue>;

/// Examines the reply of one exchange as its bytes arrive. After each `feed` the outcome is
/// exactly what error detection and then `parse_reply` would give on the longest valid UTF-8
/// prefix of everything fed so far, but the total work stays linear in the bytes received.
/// Once the outcome is an error or a value it is final: later feeds return it unchanged.
class ReplyScanner {
public:
    explicit ReplyScanner(const ReplyKind& kind);
    ScanOutcome feed(std::string_view bytes);

private:
    static constexpr std::size_t npos = std::string_view::npos;

    std::optional<SisError> scan_lines();
    std::optional<ReplyValue> scan_reply();
    std::optional<ReplyValue> scan_line_value();
    std::optional<ReplyValue> scan_number();
    std::optional<ReplyValue> scan_fixed_width();
    std::optional<ReplyValue> scan_alarms();

    ReplyKind kind_;
    std::string text_;  // the valid UTF-8 prefix received so far
    util::utf8::ValidPrefix valid_;
    ScanOutcome outcome_;

    // Complete lines, for error detection.
    std::size_t line_start_ = 0;
    std::size_t line_scan_ = 0;
    std::size_t first_crlf_ = npos;

    // The reply grammar. `cursor_` is the next byte or position not yet decided; what the
    // other fields mean depends on the kind (see the scan functions).
    std::size_t cursor_ = 0;
    std::size_t candidate_ = npos;
    std::size_t candidate_scan_ = 0;
    std::uint64_t number_ = 0;
    bool finished_without_value_ = false;
    bool rescan_ = false;
};

}  // namespace kestravo_core::protocol
