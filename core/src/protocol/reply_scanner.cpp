// The incremental reply scan. Each kind keeps the earliest position that could still match
// and what it already knows about it, so a byte is examined a bounded number of times however
// the reply is split into reads.

#include "protocol/reply_scanner.hpp"

#include "protocol/reply_grammar.hpp"

#include <cstring>
#include <vector>

namespace kestravo_core::protocol {
namespace {

using Tag = ReplyKind::Tag;
using namespace grammar;

}  // namespace

ReplyScanner::ReplyScanner(const ReplyKind& kind) : kind_(kind), outcome_(Pending{}) {
    // The segment scan of EchoedText relies on a prefix without CR. The catalogue never builds
    // one; any other is served by rescanning from the start.
    rescan_ = kind_.tag == Tag::EchoedText && kind_.parameter.find('\r') != std::string::npos;
}

ScanOutcome ReplyScanner::feed(std::string_view bytes) {
    if (!std::holds_alternative<Pending>(outcome_)) {
        return outcome_;
    }
    const std::size_t before = text_.size();
    valid_.append(bytes, text_);
    if (text_.size() == before) {
        return Pending{};
    }
    if (auto error = scan_lines()) {
        outcome_ = *error;
        return outcome_;
    }
    if (auto value = scan_reply()) {
        outcome_ = std::move(*value);
        return outcome_;
    }
    return Pending{};
}

// Visits each complete line once. The first error line among them is the answer of
// `SisError::detect` on every longer text too.
std::optional<SisError> ReplyScanner::scan_lines() {
    const char* data = text_.data();
    while (line_scan_ < text_.size()) {
        const void* found = std::memchr(data + line_scan_, '\n', text_.size() - line_scan_);
        if (found == nullptr) {
            line_scan_ = text_.size();
            break;
        }
        const auto lf = static_cast<std::size_t>(static_cast<const char*>(found) - data);
        line_scan_ = lf + 1;
        if (lf == 0 || data[lf - 1] != '\r') {
            continue;
        }
        if (first_crlf_ == npos) {
            first_crlf_ = lf - 1;
        }
        const std::string_view line(data + line_start_, lf - 1 - line_start_);
        line_start_ = lf + 1;
        if (auto error = SisError::from_line(line)) {
            return error;
        }
    }
    return std::nullopt;
}

std::optional<ReplyValue> ReplyScanner::scan_reply() {
    if (rescan_) {
        return parse_reply(kind_, text_);
    }
    switch (kind_.tag) {
        case Tag::Text:
        case Tag::EchoedText: return scan_line_value();
        case Tag::Port:
        case Tag::Integer: return scan_number();
        case Tag::Flag:
        case Tag::RecordingState:
        case Tag::MacAddress:
        case Tag::Echo: return scan_fixed_width();
        case Tag::Alarms: return scan_alarms();
    }
    return std::nullopt;
}

// Text and EchoedText (Text is EchoedText with an empty prefix). The value part holds no CR
// and neither does the prefix, so a match lies between two CRs: in each segment that ends in
// a CR, the earliest occurrence of the prefix matches if and only if that CR is followed by
// LF. `cursor_` is the start of the current segment's unexamined part, `candidate_` the
// earliest prefix occurrence in the segment, `candidate_scan_` where the search for one goes
// on.
std::optional<ReplyValue> ReplyScanner::scan_line_value() {
    const std::string_view text = text_;
    const std::string_view prefix = kind_.parameter;
    for (;;) {
        const std::size_t cr = text.find('\r', cursor_);
        const std::size_t limit = cr == npos ? text.size() : cr;
        if (candidate_ == npos) {
            const std::string_view segment = text.substr(0, limit);
            std::size_t at = segment.find(prefix, candidate_scan_);
            while (at != npos && at < text.size() && util::utf8::is_continuation(text[at])) {
                at = segment.find(prefix, at + 1);
            }
            if (at != npos) {
                candidate_ = at;
            } else if (limit + 1 > prefix.size()) {
                // An occurrence found later may still begin within the last |prefix|-1 bytes.
                candidate_scan_ = std::max(candidate_scan_, limit + 1 - prefix.size());
            }
        }
        if (cr == npos || cr + 1 == text.size()) {
            cursor_ = limit;  // a CR at the very end is decided by the next byte
            return std::nullopt;
        }
        if (text[cr + 1] == '\n' && candidate_ != npos) {
            const std::size_t begin = candidate_ + prefix.size();
            return Text{std::string(text.substr(begin, cr - begin))};
        }
        cursor_ = cr + 1;
        candidate_ = npos;
        candidate_scan_ = cr + 1;
    }
}

// Port and Integer. Positions inside a digit run share the run's end, so the run is tracked
// from its first digit (`candidate_`) with its number so far; `cursor_` is the next byte.
std::optional<ReplyValue> ReplyScanner::scan_number() {
    const std::string_view text = text_;
    while (!finished_without_value_ && cursor_ < text.size()) {
        const char c = text[cursor_];
        if (is_digit(c)) {
            if (candidate_ == npos) {
                candidate_ = cursor_;
                number_ = 0;
            }
            number_ = push_digit(number_, c);
            ++cursor_;
            continue;
        }
        if (candidate_ != npos && c == '\r') {
            if (cursor_ + 1 == text.size()) {
                return std::nullopt;  // whether LF follows is not known yet
            }
            if (text[cursor_ + 1] == '\n') {
                // The scan stops at the first run before CR LF, fitting or not.
                auto value = number_value(kind_.tag == Tag::Port, number_);
                finished_without_value_ = !value;
                return value;
            }
        }
        candidate_ = npos;
        ++cursor_;
    }
    return std::nullopt;
}

// Flag, RecordingState, MacAddress, Echo: the value part has a fixed width, so a position is
// decided for good once that many bytes and the CR LF are there.
std::optional<ReplyValue> ReplyScanner::scan_fixed_width() {
    const std::string_view text = text_;
    const std::size_t width = kind_.tag == Tag::MacAddress ? k_mac_address_width
                              : kind_.tag == Tag::Echo     ? kind_.parameter.size() + 2
                                                           : k_digit_width;
    for (; cursor_ + width <= text.size(); ++cursor_) {
        if (util::utf8::is_continuation(text[cursor_])) {
            continue;
        }
        std::optional<ReplyValue> value;
        switch (kind_.tag) {
            case Tag::Flag: value = flag_at(text, cursor_); break;
            case Tag::RecordingState: value = recording_state_at(text, cursor_); break;
            case Tag::MacAddress: value = mac_address_at(text, cursor_); break;
            default: value = echo_at(text, cursor_, kind_.parameter); break;
        }
        if (value) {
            return value;
        }
    }
    return std::nullopt;
}

// Alarms. The empty list matches at any CR LF, so there is no value before the first CR LF and
// always one from then on. An earlier position can still win with items whose levels span
// CR LFs, so on the first CR LF the whole text is evaluated once, in linear time: item ends
// come from the nearest "," / ">" to the right, and each item start's list end from the list
// end of the item after its "*".
std::optional<ReplyValue> ReplyScanner::scan_alarms() {
    if (first_crlf_ == npos) {
        return std::nullopt;
    }
    const std::string_view text = text_;
    const std::size_t n = text.size();
    constexpr std::string_view open = "<name:";
    constexpr std::string_view middle = ",level:";

    std::vector<std::size_t> list_end(n + 1, npos);
    std::size_t next_gt = npos;
    std::size_t next_comma_or_gt = npos;
    for (std::size_t i = n; i-- > 0;) {
        if (text[i] == '>') {
            next_gt = next_comma_or_gt = i;
        } else if (text[i] == ',') {
            next_comma_or_gt = i;
        }
        if (text[i] != '<' || !text.substr(i).starts_with(open)) {
            continue;
        }
        // "<name:" holds neither "," nor ">", so the name ends at the nearest one from here;
        // with "," there and ",level:" holding no ">", the level ends at the nearest ">".
        const std::size_t name_end = next_comma_or_gt;
        if (name_end == npos || !text.substr(name_end).starts_with(middle) || next_gt == npos) {
            continue;
        }
        const std::size_t item_end = next_gt + 1;
        const bool extends =
            item_end + 1 < n && text[item_end] == '*' && list_end[item_end + 1] != npos;
        list_end[i] = extends ? list_end[item_end + 1] : item_end;
    }

    for (std::size_t at = 0; at <= first_crlf_; ++at) {
        if (list_end[at] != npos && crlf_at(text, list_end[at])) {
            Alarms alarms;
            for (std::size_t item = at;;) {
                const std::optional<AlarmItem> parsed = alarm_item_at(text, item);
                alarms.items.push_back(
                    Alarm{std::string(parsed->name), std::string(parsed->level)});
                if (parsed->end == list_end[at]) {
                    break;
                }
                item = parsed->end + 1;
            }
            return alarms;
        }
        if (crlf_at(text, at)) {
            return Alarms{};
        }
    }
    return Alarms{};  // not reached: the first CR LF matches the empty list
}

}  // namespace kestravo_core::protocol
