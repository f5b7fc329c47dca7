#pragma once

// The reply grammars the protocol tests exercise, named once for every test file.

#include "protocol/reply_kind.hpp"

namespace kestravo_core::protocol::reply_kinds {

using Tag = ReplyKind::Tag;

inline const ReplyKind text{Tag::Text, ""};
inline const ReplyKind port{Tag::Port, ""};
inline const ReplyKind integer{Tag::Integer, ""};
inline const ReplyKind flag{Tag::Flag, ""};
inline const ReplyKind state{Tag::RecordingState, ""};
inline const ReplyKind mac{Tag::MacAddress, ""};
inline const ReplyKind alarms{Tag::Alarms, ""};
inline const ReplyKind echo{Tag::Echo, "RcdrY1"};
inline const ReplyKind echoed{Tag::EchoedText, "RcdrM13*"};

}  // namespace kestravo_core::protocol::reply_kinds
