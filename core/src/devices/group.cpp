/*
 * Runs one instruction on every member of the group through a CallerFanOut, then sorts its
 * results, taken in member order, into replies and failures.
 */
#include "devices/group.hpp"

#include "devices/caller_fan_out.hpp"

namespace kestravo_core::devices {

FanOutResult Group::fan_out(const protocol::Instruction& instruction) const {
    CallerFanOut fan_out(members_, instruction);
    std::vector<DeviceResult> results = fan_out.run();

    MemberReplies replies;
    replies.reserve(members_.size());
    GroupError failed{id_, {}, {}};
    for (std::size_t index = 0; index < members_.size(); ++index) {
        DeviceResult& result = results[index];
        if (result) {
            replies.emplace_back(members_[index]->id(), std::move(*result));
        } else {
            failed.failures.emplace_back(members_[index]->id(), std::move(result.error()));
        }
    }
    // A single failure fails the whole call, but the replies already gathered travel along in
    // `answered`; for example, three members with one failure give one failure and two answers.
    if (!failed.failures.empty()) {
        failed.answered = std::move(replies);
        return std::unexpected(FanOutError(std::move(failed)));
    }
    return replies;
}

}  // namespace kestravo_core::devices
