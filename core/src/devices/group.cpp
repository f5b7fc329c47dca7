#include "devices/group.hpp"

#include "devices/caller_fan_out.hpp"
#include "util/unique_function.hpp"

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <functional>
#include <mutex>
#include <optional>

namespace kestravo_core::devices {
namespace {

/// A member's task outcome; nothing when the task ended without a result.
using MemberOutcome = std::optional<DeviceResult>;

/// Gathers the members' outcomes by index and wakes the fan-out once all are in.
class Collector {
public:
    explicit Collector(std::size_t members) : outcomes_(members), remaining_(members) {}

    void deliver(std::size_t index, MemberOutcome outcome) {
        util::UniqueFunction<void()> wake;
        {
            std::lock_guard lock(mutex_);
            outcomes_[index] = std::move(outcome);
            if (--remaining_ == 0) {
                wake = std::move(waiter_);
            }
        }
        if (wake) {
            wake();
        }
    }

    /// Completes (on the waiter's executor, never inline) once every outcome is in.
    template <class CompletionToken>
    auto async_wait(CompletionToken&& token) {
        return asio::async_initiate<CompletionToken, void()>(
            [this](auto handler) {
                auto work = asio::prefer(asio::get_associated_executor(handler),
                                         asio::execution::outstanding_work.tracked);
                util::UniqueFunction<void()> wake = [handler = std::move(handler), work]() mutable {
                    asio::post(work, std::move(handler));
                };
                {
                    std::lock_guard lock(mutex_);
                    if (remaining_ != 0) {
                        waiter_ = std::move(wake);
                        return;
                    }
                }
                wake();
            },
            token);
    }

    std::vector<MemberOutcome> take() {
        std::lock_guard lock(mutex_);
        return std::move(outcomes_);
    }

private:
    std::mutex mutex_;
    std::vector<MemberOutcome> outcomes_;
    std::size_t remaining_;
    util::UniqueFunction<void()> waiter_;
};

asio::awaitable<DeviceResult> run_member(std::shared_ptr<Device> device,
                                         protocol::Instruction instruction) {
    co_return co_await device->execute(std::move(instruction));
}

/// Every outcome in member order: the replies, or the `GroupError` of every failed member.
FanOutResult collect(const std::string& group_id,
                     const std::vector<std::shared_ptr<Device>>& members,
                     std::vector<MemberOutcome>& collected) {
    MemberReplies replies;
    replies.reserve(members.size());
    GroupError failed{group_id, {}, {}};
    for (std::size_t index = 0; index < members.size(); ++index) {
        auto& outcome = collected[index];
        if (!outcome || (!*outcome && outcome->error().is_internal())) {
            return std::unexpected(FanOutError(InternalError{"member task should not panic"}));
        }
        if (*outcome) {
            replies.emplace_back(members[index]->id(), std::move(**outcome));
        } else {
            failed.failures.emplace_back(members[index]->id(), std::move(outcome->error()));
        }
    }
    if (!failed.failures.empty()) {
        failed.answered = std::move(replies);
        return std::unexpected(FanOutError(std::move(failed)));
    }
    return replies;
}

}  // namespace

asio::awaitable<FanOutResult> Group::fan_out(const protocol::Instruction& instruction) const {
    auto executor = co_await asio::this_coro::executor;
    auto collector = std::make_shared<Collector>(members_.size());

    for (std::size_t index = 0; index < members_.size(); ++index) {
        asio::co_spawn(executor, run_member(members_[index], instruction),
                       [collector, index](std::exception_ptr failure, DeviceResult result) {
                           MemberOutcome outcome;
                           if (!failure) {
                               outcome = std::move(result);
                           }
                           collector->deliver(index, std::move(outcome));
                       });
    }
    // Every member runs from here on; the outcomes are then read in member order.
    co_await collector->async_wait(asio::use_awaitable);
    std::vector<MemberOutcome> collected = collector->take();
    co_return collect(id_, members_, collected);
}

FanOutResult Group::fan_out_blocking(const protocol::Instruction& instruction) const {
    CallerFanOut fan_out(members_, instruction);
    std::vector<MemberOutcome> collected = fan_out.run();
    return collect(id_, members_, collected);
}

}  // namespace kestravo_core::devices
