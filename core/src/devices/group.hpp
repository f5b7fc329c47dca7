#pragma once

#include "devices/device.hpp"
#include "devices/group_error.hpp"
#include "protocol/instruction.hpp"
#include "protocol/reply_value.hpp"

#include <asio/awaitable.hpp>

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

    /// Runs the instruction on every member at once, each in a task of its own on the awaiting
    /// coroutine's executor, and completes when the slowest has: every reply in member order,
    /// or a `GroupError` listing every failure in member order. A member that fails with a
    /// broken invariant, or whose task ends without a result, makes it an `InternalError`.
    asio::awaitable<FanOutResult> fan_out(const protocol::Instruction& instruction) const;

    /// The same fan-out driven by the calling thread (which must not be one of the runtime's):
    /// it writes each member's instruction as soon as that member's exchange lock is granted,
    /// waits on every member's connection at once and reads each reply as it arrives, each
    /// member under its own exchange deadline. It never waits for one lock while holding
    /// another (each is released as soon as its member is done), so fan-outs over overlapping
    /// groups cannot block each other. Members without a connection dial on the runtime, and
    /// their exchange joins the wait when the dial completes. Same results and errors as
    /// `fan_out`.
    FanOutResult fan_out_blocking(const protocol::Instruction& instruction) const;

private:
    std::string id_;
    std::vector<std::shared_ptr<Device>> members_;
};

}  // namespace kestravo_core::devices
