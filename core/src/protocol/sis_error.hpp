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
    std::string_view message() const;
    /// "E13: invalid parameter (number is out of range)".
    std::string text() const;
};

}  // namespace kestravo_core::protocol
