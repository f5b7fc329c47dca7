// Per-byte cost of examining a reply that never completes, read in 1,024-byte pieces as the
// exchange reads it. The scanner's cost per byte should stay flat from 1 KiB to 1 MiB; a
// rescan from the start after every read (shown for comparison) grows with the reply.

#include "protocol/reply_scanner.hpp"

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <variant>

namespace {

using namespace kestravo_core::protocol;
using Clock = std::chrono::steady_clock;

constexpr std::size_t k_read = 1024;

struct Flood {
    const char* label;
    ReplyKind kind;
    std::string_view unit;  // repeated to the reply's size; never completes a reply
};

const Flood floods[] = {
    {"Port, digits before lone LF", {ReplyKind::Tag::Port, ""}, "12345\nport "},
    {"Text, no CR LF", {ReplyKind::Tag::Text, ""}, "Hörsaal 1\rlone CR\n"},
    {"EchoedText, other registers", {ReplyKind::Tag::EchoedText, "RcdrM13*"}, "RcdrM12*x\r\n"},
    {"Flag, lines of 2", {ReplyKind::Tag::Flag, ""}, "2\r\n"},
    {"MacAddress, five groups", {ReplyKind::Tag::MacAddress, ""}, "00-05-A6-0B-12\r\n"},
    {"Alarms, no CR LF", {ReplyKind::Tag::Alarms, ""}, "<name:fan,level:warning>*"},
};

std::string make_reply(std::string_view unit, std::size_t size) {
    std::string reply;
    reply.reserve(size + unit.size());
    while (reply.size() < size) {
        reply += unit;
    }
    reply.resize(size);
    return reply;
}

// Nanoseconds per byte of feeding the whole reply to a fresh scanner, `repeats` times.
double scanner_cost(const ReplyKind& kind, const std::string& reply, std::size_t repeats) {
    std::size_t decided = 0;
    const auto start = Clock::now();
    for (std::size_t r = 0; r < repeats; ++r) {
        ReplyScanner scanner(kind);
        for (std::size_t at = 0; at < reply.size(); at += k_read) {
            const ScanOutcome outcome = scanner.feed(std::string_view(reply).substr(at, k_read));
            decided += !std::holds_alternative<Pending>(outcome);
        }
    }
    const std::chrono::duration<double, std::nano> elapsed = Clock::now() - start;
    if (decided != 0) {
        std::fprintf(stderr, "a flood reply was recognised; the measurement is void\n");
    }
    return elapsed.count() / static_cast<double>(reply.size() * repeats);
}

// The same with error detection and `parse_reply` run from the start after every read.
double rescan_cost(const ReplyKind& kind, const std::string& reply, std::size_t repeats) {
    std::size_t decided = 0;
    const auto start = Clock::now();
    for (std::size_t r = 0; r < repeats; ++r) {
        for (std::size_t at = k_read; at < reply.size() + k_read; at += k_read) {
            const std::string_view text = std::string_view(reply).substr(0, at);
            decided += SisError::detect(text).has_value();
            decided += parse_reply(kind, text).has_value();
        }
    }
    const std::chrono::duration<double, std::nano> elapsed = Clock::now() - start;
    if (decided != 0) {
        std::fprintf(stderr, "a flood reply was recognised; the measurement is void\n");
    }
    return elapsed.count() / static_cast<double>(reply.size() * repeats);
}

}  // namespace

int main() {
    constexpr std::size_t k_bytes_per_size = std::size_t{32} << 20;  // work per measurement
    constexpr std::size_t k_rescan_limit = std::size_t{64} << 10;
    std::printf("ns per byte; reads of %zu bytes\n", k_read);
    for (const Flood& flood : floods) {
        std::printf("\n%s\n%10s %12s %12s\n", flood.label, "reply", "scanner", "rescan");
        for (std::size_t size = 1024; size <= (std::size_t{1} << 20); size *= 4) {
            const std::string reply = make_reply(flood.unit, size);
            const std::size_t repeats = k_bytes_per_size / size;
            const double scanner = scanner_cost(flood.kind, reply, repeats);
            if (size <= k_rescan_limit) {
                const double rescan =
                    rescan_cost(flood.kind, reply, std::max<std::size_t>(1, repeats / 64));
                std::printf("%8zuKiB %12.2f %12.2f\n", size >> 10, scanner, rescan);
            } else {
                std::printf("%8zuKiB %12.2f %12s\n", size >> 10, scanner, "-");
            }
        }
    }
    return 0;
}
