#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kestravo_core::protocol {

/// Takes a recorder's greeting off the front of its shell's output, whenever it arrives.
///
/// A recorder greets every new shell before it answers anything: a copyright line,
/// "(c) Copyright 2024, Extron Electronics, SMP 351, V1.12, 60-1324-01", usually followed by a
/// line with its clock, "Mon, 02 Sep 2024 09:00:00". The connect waits for the greeting to
/// end, but a loaded recorder can send it (or its clock line) after that wait is over, where
/// the first exchange would take it for its reply and every later reply would answer the
/// instruction before it. No reply starts with "(c) Copyright", so the greeting is recognised
/// by its shape: fed the output from its first byte, the filter removes those lines and passes
/// everything after them.
///
/// Undecided bytes (the start of a line that may still turn out to be greeting) are held back
/// until their line decides. Once the greeting is over, or the output turned out to start
/// without one, everything passes: `decided` is then the only cost.
class GreetingFilter {
public:
    /// The longest line start held back. A clock line longer than this is no clock line.
    static constexpr std::size_t k_max_held = 40;
    /// A copyright line that runs this long without ending is no greeting: what follows it
    /// passes, so a device cannot hold an exchange on it.
    static constexpr std::size_t k_max_copyright_line = 512;

    /// What passes of the bytes fed, in stream order: bytes held back by earlier feeds whose
    /// line turned out to be no greeting (stored in the filter, valid until it is destroyed),
    /// then a suffix of the bytes just fed.
    struct Passed {
        std::string_view held;
        std::string_view rest;
        std::size_t size() const { return held.size() + rest.size(); }
    };

    /// Whether the greeting is behind: from now on every byte passes.
    bool decided() const { return phase_ == Phase::Passing; }
    /// Bytes held back right now (never more than `k_max_held`).
    std::size_t held() const { return held_size_; }
    /// Greeting bytes removed so far.
    std::size_t removed() const { return removed_; }

    /// Feeds the next bytes of the output.
    Passed feed(std::string_view bytes);

private:
    enum class Phase : std::uint8_t {
        CopyrightStart,  ///< at the output's first line: is it the copyright line?
        CopyrightLine,   ///< inside the copyright line, removed up to its LF
        ClockLine,       ///< at the line after it: is it the clock line?
        Passing,         ///< the greeting is behind
    };

    /// Ends the filtering: the held line and the rest of the feed from `line_start` pass.
    Passed pass_from(std::string_view bytes, std::size_t line_start);
    /// Whether `c` may stand at `position` of a clock line (the weekday's "Www, " first).
    static bool fits_clock_line(char c, std::size_t position);

    Phase phase_ = Phase::CopyrightStart;
    /// Bytes of the current line so far (copyright or clock line).
    std::size_t line_length_ = 0;
    std::size_t removed_ = 0;
    std::size_t held_size_ = 0;
    std::array<char, k_max_held> held_{};
};

}  // namespace kestravo_core::protocol
