// The stateless form of the reply scan: every position tried from scratch. `ReplyScanner`
// must agree with it on every input; it is the reference its tests compare against.

#include "protocol/reply_grammar.hpp"
#include "protocol/reply_scanner.hpp"
#include "util/utf8.hpp"

namespace kestravo_core::protocol {
namespace {

using Tag = ReplyKind::Tag;
using namespace grammar;

// Characters other than CR from `at`, then CR LF.
std::optional<std::string_view> line_at(std::string_view text, std::size_t at) {
    const std::size_t cr = text.find('\r', at);
    if (cr == std::string_view::npos || !crlf_at(text, cr)) {
        return std::nullopt;
    }
    return text.substr(at, cr - at);
}

std::optional<ReplyValue> alarms_at(std::string_view text, std::size_t at) {
    Alarms alarms;
    std::size_t end = at;
    std::optional<AlarmItem> item = alarm_item_at(text, at);
    while (item) {
        alarms.items.push_back(Alarm{std::string(item->name), std::string(item->level)});
        end = item->end;
        // A "*" extends the list only when a complete item follows it.
        item = end < text.size() && text[end] == '*' ? alarm_item_at(text, end + 1) : std::nullopt;
    }
    if (!crlf_at(text, end)) {
        return std::nullopt;
    }
    return alarms;
}

// The outcome of trying the grammar at one position.
struct Attempt {
    std::optional<ReplyValue> value;
    bool stop_scan = false;
};

Attempt attempt_at(const ReplyKind& kind, std::string_view text, std::size_t at) {
    switch (kind.tag) {
        case Tag::Text:
            if (auto line = line_at(text, at)) {
                return {Text{std::string(*line)}};
            }
            return {};
        case Tag::Port:
        case Tag::Integer: {
            std::size_t end = at;
            std::uint64_t number = 0;
            while (end < text.size() && is_digit(text[end])) {
                number = push_digit(number, text[end++]);
            }
            if (end == at || !crlf_at(text, end)) {
                return {};
            }
            // The first digit run before CR LF decides, whether or not its number fits.
            return {number_value(kind.tag == Tag::Port, number), true};
        }
        case Tag::Flag: return {flag_at(text, at)};
        case Tag::RecordingState: return {recording_state_at(text, at)};
        case Tag::MacAddress: return {mac_address_at(text, at)};
        case Tag::Alarms: return {alarms_at(text, at)};
        case Tag::Echo: return {echo_at(text, at, kind.parameter)};
        case Tag::EchoedText:
            if (text.substr(at).starts_with(kind.parameter)) {
                if (auto line = line_at(text, at + kind.parameter.size())) {
                    return {Text{std::string(*line)}};
                }
            }
            return {};
    }
    return {};
}

}  // namespace

std::optional<ReplyValue> parse_reply(const ReplyKind& kind, std::string_view received) {
    for (std::size_t at = 0; at < received.size(); at = util::utf8::next_character(received, at)) {
        Attempt attempt = attempt_at(kind, received, at);
        if (attempt.value || attempt.stop_scan) {
            return std::move(attempt.value);
        }
    }
    return std::nullopt;
}

}  // namespace kestravo_core::protocol
