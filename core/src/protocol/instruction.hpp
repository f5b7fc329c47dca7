#pragma once

#include "protocol/reply_kind.hpp"

#include <string>

namespace kestravo_core::protocol {

/// One SIS instruction ready for the wire. Immutable once built.
struct Instruction {
    std::string name;  // canonical upper-case name, used in logs and messages
    std::string wire;  // the exact characters to send
    ReplyKind reply;
};

}  // namespace kestravo_core::protocol
