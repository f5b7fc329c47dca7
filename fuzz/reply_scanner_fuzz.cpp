// The incremental reply scanner against a rescan with `parse_reply` after every read: both
// must give the same outcome for every split of every byte sequence.
//
// Input: byte 0 picks the reply kind, byte 1 seeds the read sizes, the rest is the reply.
#include "protocol/reply_scanner.hpp"
#include "protocol/scanner_reference.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using kestravo_core::protocol::Pending;
using kestravo_core::protocol::ReplyKind;
using kestravo_core::protocol::ReplyScanner;
using kestravo_core::protocol::ScanOutcome;
using Tag = ReplyKind::Tag;
using kestravo_test::rescan;

const ReplyKind k_kinds[] = {
    {Tag::Text, ""},        {Tag::Port, ""},
    {Tag::Integer, ""},     {Tag::Flag, ""},
    {Tag::MacAddress, ""},  {Tag::RecordingState, ""},
    {Tag::Alarms, ""},      {Tag::Echo, "RcdrY1"},
    {Tag::Echo, ""},        {Tag::EchoedText, "RcdrM13*"},
    {Tag::EchoedText, "*"}, {Tag::EchoedText, "a\r\n"},
};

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
