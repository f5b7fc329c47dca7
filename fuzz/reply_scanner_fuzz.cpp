// The incremental reply scanner against a rescan with `parse_reply` after every read: both
// must give the same outcome for every split of every byte sequence.
//
// Input: byte 0 picks the reply kind, byte 1 seeds the read sizes, the rest is the reply.
#include "protocol/reply_scanner.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using kestravo_core::protocol::parse_reply;
using kestravo_core::protocol::Pending;
using kestravo_core::protocol::ReplyKind;
using kestravo_core::protocol::ReplyScanner;
using kestravo_core::protocol::ScanOutcome;
using kestravo_core::protocol::SisError;
using Tag = ReplyKind::Tag;

const ReplyKind k_kinds[] = {
    {Tag::Text, ""},        {Tag::Port, ""},
    {Tag::Integer, ""},     {Tag::Flag, ""},
    {Tag::MacAddress, ""},  {Tag::RecordingState, ""},
    {Tag::Alarms, ""},      {Tag::Echo, "RcdrY1"},
    {Tag::Echo, ""},        {Tag::EchoedText, "RcdrM13*"},
    {Tag::EchoedText, "*"}, {Tag::EchoedText, "a\r\n"},
};

// The longest prefix of complete, well-formed characters, decoded by code point value so it
// shares nothing with the scanner's own UTF-8 handling.
std::string_view valid_prefix(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        std::size_t length = 0;
        char32_t code = 0;
        char32_t least = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        }
        if ((lead & 0xE0) == 0xC0) {
            length = 2, code = lead & 0x1Fu, least = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3, code = lead & 0x0Fu, least = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4, code = lead & 0x07u, least = 0x10000;
        } else {
            break;
        }
        if (i + length > bytes.size()) {
            break;
        }
        bool well_formed = true;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(bytes[i + k]);
            well_formed = well_formed && (next & 0xC0) == 0x80;
            code = (code << 6) | (next & 0x3Fu);
        }
        if (!well_formed || code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            break;
        }
        i += length;
    }
    return bytes.substr(0, i);
}

ScanOutcome rescan(const ReplyKind& kind, std::string_view bytes) {
    const std::string_view text = valid_prefix(bytes);
    if (auto error = SisError::detect(text)) {
        return *error;
    }
    if (auto value = parse_reply(kind, text)) {
        return std::move(*value);
    }
    return Pending{};
}

[[noreturn]] void disagree(std::string_view reply, std::size_t fed) {
    std::fprintf(stderr, "scanner and rescan disagree after %zu of %zu bytes\n", fed, reply.size());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    const ReplyKind& kind = k_kinds[data[0] % std::size(k_kinds)];
    std::uint32_t sizes = data[1] | 0x100u;
    const std::string_view reply(reinterpret_cast<const char*>(data + 2), size - 2);

    ReplyScanner scanner(kind);
    ScanOutcome outcome = Pending{};
    std::size_t fed = 0;
    while (fed < reply.size()) {
        sizes = sizes * 1103515245u + 12345u;  // read sizes 0..31, empty reads included
        const std::size_t piece = std::min<std::size_t>((sizes >> 16) % 32, reply.size() - fed);
        outcome = scanner.feed(reply.substr(fed, piece));
        fed += piece;
        if (!(outcome == rescan(kind, reply.substr(0, fed)))) {
            disagree(reply, fed);
        }
        if (!std::holds_alternative<Pending>(outcome)) {
            break;
        }
    }
    // A final outcome never changes.
    if (!std::holds_alternative<Pending>(outcome) && !(scanner.feed("E11\r\n1\r\n") == outcome)) {
        disagree(reply, fed);
    }
    return 0;
}
