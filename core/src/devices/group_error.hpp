#pragma once

#include "devices/device_error.hpp"
#include "devices/internal_error.hpp"

#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace kestravo_core::devices {

/// A fan-out in which at least one member failed: every failed member, in member order.
struct GroupError {
    std::string group;
    std::vector<std::pair<std::string, DeviceError>> failures;

    /// "group `{}`: " then "`{}`: {}" per failed member, joined by "; ".
    std::string message() const;
};

/// What a fan-out fails with: member failures, or a broken invariant.
using FanOutError = std::variant<GroupError, InternalError>;

}  // namespace kestravo_core::devices
