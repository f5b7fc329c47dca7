#include "protocol/greeting_filter.hpp"

#include <algorithm>
#include <cstring>

namespace kestravo_core::protocol {
namespace {

constexpr std::string_view k_copyright = "(c) Copyright";
constexpr std::string_view k_weekdays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
/// "Www, " and at least one character of the clock before its CR.
constexpr std::size_t k_clock_prefix = 5;

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// position is the byte's offset in the line: three letters, a comma, a space, then letters,
// digits, spaces and colons, so "Mon, 12:00" fits byte by byte.
bool GreetingFilter::fits_clock_line(char c, std::size_t position) {
    if (position < 3) {
        return is_letter(c);
    }
    if (position == 3) {
        return c == ',';
    }
    if (position == 4) {
        return c == ' ';
    }
    return is_letter(c) || is_digit(c) || c == ' ' || c == ':';
}

// Gives up on the greeting: the held bytes, then this feed's bytes from the start of the undecided
// line, go out unchanged.
GreetingFilter::Passed GreetingFilter::pass_from(std::string_view bytes, std::size_t line_start) {
    phase_ = Phase::Passing;
    return Passed{std::string_view(held_.data(), held_size_), bytes.substr(line_start)};
}

GreetingFilter::Passed GreetingFilter::feed(std::string_view bytes) {
    // Where the undecided line began in this feed; its earlier bytes, if any, are held.
    std::size_t line_start = 0;
    std::size_t i = 0;
    while (i < bytes.size()) {
        switch (phase_) {
            case Phase::Passing: return Passed{{}, bytes.substr(i)};

            case Phase::CopyrightStart:
                if (bytes[i] != k_copyright[line_length_]) {
                    return pass_from(bytes, line_start);
                }
                ++i;
                if (++line_length_ == k_copyright.size()) {
                    removed_ += line_length_;
                    held_size_ = 0;
                    phase_ = Phase::CopyrightLine;
                }
                break;

            case Phase::CopyrightLine: {
                const std::size_t budget = k_max_copyright_line - line_length_;
                const std::string_view scan = bytes.substr(i, budget);
                const std::size_t lf = scan.find('\n');
                if (lf == std::string_view::npos) {
                    removed_ += scan.size();
                    line_length_ += scan.size();
                    i += scan.size();
                    if (line_length_ == k_max_copyright_line) {
                        phase_ = Phase::Passing;
                    }
                    break;
                }
                removed_ += lf + 1;
                i += lf + 1;
                line_start = i;
                line_length_ = 0;
                phase_ = Phase::ClockLine;
                break;
            }

            case Phase::ClockLine: {
                const char c = bytes[i];
                // The byte before c may have come in an earlier feed, so it is read from held_
                // when the line began there.
                const char previous = i > line_start    ? bytes[i - 1]
                                      : held_size_ != 0 ? held_[held_size_ - 1]
                                                        : '\0';
                if (previous == '\r') {
                    if (c != '\n') {
                        return pass_from(bytes, line_start);
                    }
                    // The whole clock line: the greeting is over.
                    removed_ += line_length_ + 1;
                    held_size_ = 0;
                    phase_ = Phase::Passing;
                    return Passed{{}, bytes.substr(i + 1)};
                }
                // A CR may end the line only after more than k_clock_prefix bytes, and a line must
                // stay shorter than k_max_held.
                const bool fits =
                    line_length_ < k_max_held &&
                    (c == '\r' ? line_length_ > k_clock_prefix : fits_clock_line(c, line_length_));
                if (!fits) {
                    return pass_from(bytes, line_start);
                }
                if (line_length_ == 2) {
                    // The weekday is the line's first three bytes.
                    char weekday[3];
                    // The line's first three bytes may be split between held_ and this feed; when
                    // held_size_ is zero, all three come from this feed, starting at line_start.
                    for (std::size_t k = 0; k < 3; ++k) {
                        const std::size_t at_feed = line_start + k;
                        weekday[k] = k < held_size_ ? held_[k] : bytes[at_feed - held_size_];
                    }
                    const std::string_view day(weekday, 3);
                    if (std::find(std::begin(k_weekdays), std::end(k_weekdays), day) ==
                        std::end(k_weekdays)) {
                        return pass_from(bytes, line_start);
                    }
                }
                ++line_length_;
                ++i;
                break;
            }
        }
    }
    if (phase_ == Phase::CopyrightStart || phase_ == Phase::ClockLine) {
        // The line is still undecided: keep its bytes from this feed until it is.
        const std::string_view tail = bytes.substr(line_start);
        std::memcpy(held_.data() + held_size_, tail.data(), tail.size());
        held_size_ += tail.size();
    }
    return Passed{};
}

}  // namespace kestravo_core::protocol
