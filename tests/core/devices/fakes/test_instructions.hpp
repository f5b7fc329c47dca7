#pragma once

#include "protocol/instruction.hpp"

#include <string>
#include <utility>

namespace kestravo_core::testing {

/// A read whose reply is plain text.
inline protocol::Instruction text_read(std::string name, std::string wire) {
    return protocol::Instruction{std::move(name), std::move(wire),
                                 protocol::ReplyKind{protocol::ReplyKind::Tag::Text, {}}};
}

/// The read most device tests send.
inline const protocol::Instruction k_firmware = text_read("FIRMWARE", "Q");

}  // namespace kestravo_core::testing
