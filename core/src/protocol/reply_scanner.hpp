#pragma once

#include "protocol/reply_kind.hpp"
#include "protocol/reply_value.hpp"
#include "protocol/sis_error.hpp"

#include <optional>
#include <string_view>
#include <variant>

namespace kestravo_core::protocol {

/// `parse_reply` of the received text: the value of the first position where the kind's
/// grammar matches followed by CR LF, or nothing. Stateless reference form.
std::optional<ReplyValue> parse_reply(const ReplyKind& kind, std::string_view received);

struct Pending {};
using ScanOutcome = std::variant<Pending, SisError, ReplyValue>;

/// Examines the reply of one exchange as its bytes arrive. After each `feed` the outcome is
/// exactly what error detection and then `parse_reply` would give on the longest valid UTF-8
/// prefix of everything fed so far, but the total work stays linear in the bytes received.
class ReplyScanner {
public:
    explicit ReplyScanner(const ReplyKind& kind);
    ScanOutcome feed(std::string_view bytes);
    // implementation state below
};

}  // namespace kestravo_core::protocol
