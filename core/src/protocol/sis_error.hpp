#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestravo_core::protocol {

/// A device's refusal: "E" and two digits on a line of its own.
struct SisError {
    std::uint8_t code;

    /// The first complete error line of `received`, if any.
    static std::optional<SisError> detect(std::string_view received);
    /// The error that one complete line (without its CR LF) stands for, if it is an error line.
    static std::optional<SisError> from_line(std::string_view line);
    std::string_view message() const;
    /// "E13: invalid parameter (number is out of range)".
    std::string text() const;

    friend bool operator==(const SisError&, const SisError&) = default;
};

}  // namespace kestravo_core::protocol
