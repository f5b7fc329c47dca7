#pragma once

#include "protocol/instruction.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kestravo_core::protocol {

/// ASCII letters to upper case and "-" to "_"; nothing else changes.
std::string normalize_name(std::string_view name);

enum class ReadField : std::uint8_t;        // the 49 built-in reads
enum class RecorderCommand : std::uint8_t;  // start, stop, pause
enum class Register : std::uint8_t;         // the 15 metadata registers
enum class SettingField : std::uint8_t;     // configuration-only names

std::optional<ReadField> lookup_read_field(std::string_view name);
std::optional<RecorderCommand> lookup_recorder_command(std::string_view name);
std::optional<Register> lookup_register(std::string_view name);
std::optional<SettingField> lookup_setting_field(std::string_view name);

/// Canonical name from reads, then settings, then registers; nothing when none accepts it.
std::optional<std::string_view> canonical_field_name(std::string_view name);

/// A register value that would change what the device runs (it contains a control character).
struct RefusedRegisterValue {
    std::string register_name;
    char32_t character;
    std::string message() const;
};

Instruction read_instruction(ReadField field);
Instruction command_instruction(RecorderCommand command);
std::expected<Instruction, RefusedRegisterValue> register_write_instruction(Register target,
                                                                            std::string_view value);

}  // namespace kestravo_core::protocol
