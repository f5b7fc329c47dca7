#pragma once

#include "devices/device.hpp"
#include "devices/group_error.hpp"
#include "protocol/instruction.hpp"
#include "protocol/reply_value.hpp"

#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kestravo_core::devices {

using MemberReplies = std::vector<std::pair<std::string, protocol::ReplyValue>>;
using FanOutResult = std::expected<MemberReplies, FanOutError>;

/// Several devices addressed by one id. Members keep configuration order; a device listed
/// twice is held twice.
class Group {
public:
    Group(std::string id, std::vector<std::shared_ptr<Device>> members)
        : id_(std::move(id)), members_(std::move(members)) {}

    const std::string& id() const { return id_; }
    const std::vector<std::shared_ptr<Device>>& members() const { return members_; }

    /// Runs the instruction on every member at once, driven by the calling thread (never one
    /// of the runtime's): each member's instruction is written as soon as its exchange lock is
    /// granted, every member's connection is waited on at once and each reply read as it
    /// arrives, each under its own exchange deadline; members without a connection dial on the
    /// runtime and join the wait when the dial completes. Completes when the slowest member has:
    /// every reply in member order, or a `GroupError` listing every failure in member order.
    FanOutResult fan_out(const protocol::Instruction& instruction) const;

private:
    std::string id_;
    std::vector<std::shared_ptr<Device>> members_;
};

}  // namespace kestravo_core::devices
