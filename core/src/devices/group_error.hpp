#pragma once

#include "devices/device_error.hpp"
#include "devices/internal_error.hpp"
#include "protocol/reply_value.hpp"

#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace kestravo_core::devices {

/// A fan-out in which at least one member failed: every failed member, in member order, and
/// the replies of the members that answered, so that a caller can still use them.
struct GroupError {
    std::string group;
    std::vector<std::pair<std::string, DeviceError>> failures;
    /// Not part of the message.
    std::vector<std::pair<std::string, protocol::ReplyValue>> answered;

    /// "group `{}`: " then "`{}`: {}" per failed member, joined by "; ".
    std::string message() const;
};

/// What a fan-out fails with: member failures, or a broken invariant.
using FanOutError = std::variant<GroupError, InternalError>;

}  // namespace kestravo_core::devices
