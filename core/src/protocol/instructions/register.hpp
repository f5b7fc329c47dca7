#pragma once

// Register writes: the one instruction family that carries caller text onto the wire.

#include "protocol/instruction.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kestravo_core::protocol {

/// The 15 writable metadata registers.
enum class Register : std::uint8_t {
    Contributor,
    Course,
    Coverage,
    Description,
    Format,
    Language,
    Presenter,
    Publisher,
    Relation,
    Rights,
    Source,
    Subject,
    SystemName,
    Title,
    Type,
};
inline constexpr std::size_t k_register_count = 15;

/// Canonical upper-case name ("TITLE", "SYSTEMNAME").
std::string_view canonical_name(Register target);
/// The register's member name as logs show it ("Title", "SystemName").
std::string_view member_name(Register target);
/// The SIS metadata register number ("M13" is `Title`).
unsigned register_number(Register target);

/// A register value that would change what the device runs (it contains a control character).
struct RefusedRegisterValue {
    std::string register_name;
    char32_t character;
    std::string message() const;
};

/// Refuses a value holding a control character (U+0000 to U+001F, U+007F): CR ends an SIS
/// command and ESC starts another, so such a value could run something nobody asked for.
/// `value` is UTF-8; values over 127 characters are cut to 127 after a warning.
std::expected<Instruction, RefusedRegisterValue> register_write_instruction(Register target,
                                                                            std::string_view value);

}  // namespace kestravo_core::protocol
