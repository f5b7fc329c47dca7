#include "devices/caller_fan_out.hpp"

#include "runtime/poll_wait.hpp"
#include "tracing/device_scope.hpp"
#include "util/platform/wake_event.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>

namespace kestravo_core::devices {

std::atomic<void (*)()> CallerFanOut::after_hand_over_for_tests{nullptr};

struct CallerFanOut::Member final : runtime::FifoLock::Waiter {
    /// What the member waits for.
    enum class Stage : std::uint8_t { Done, Handover, Transport, Turn };

    CallerFanOut* owner = nullptr;
    std::size_t index = 0;
    Stage stage = Stage::Done;
    std::optional<DeviceAttempt> attempt;

    // Runs on whichever thread grants the lock.
    void complete(std::error_code, runtime::FifoLock::Guard granted) noexcept override {
        owner->hand_over(Handover{index, std::move(granted), std::nullopt});
    }
};

using Need = DeviceAttempt::Need;

CallerFanOut::CallerFanOut(const std::vector<std::shared_ptr<Device>>& members,
                           const protocol::Instruction& instruction)
    : devices_(members), instruction_(instruction), members_(new Member[members.size()]) {}

CallerFanOut::~CallerFanOut() {
    if (wake_fd_ >= 0) {
        util::platform::close_wake_event(wake_fd_);
    }
}

std::vector<DeviceResult> CallerFanOut::run() {
    remaining_ = devices_.size();
    for (std::size_t index = 0; index < devices_.size(); ++index) {
        Member& member = members_[index];
        member.owner = this;
        member.index = index;
        member.attempt.emplace(*devices_[index], instruction_, Origin::User);
        drive(index);
    }
    while (remaining_ != 0) {
        wait_once();
    }
    std::vector<DeviceResult> results;
    results.reserve(devices_.size());
    for (std::size_t index = 0; index < devices_.size(); ++index) {
        results.push_back(members_[index].attempt->take_result());
    }
    return results;
}

void CallerFanOut::drive(std::size_t index) {
    Member& member = members_[index];
    // Each step of a member is that device's work: its records name the device.
    const tracing::DeviceScope scope(devices_[index]->id());
    switch (member.attempt->step(read_buffer_)) {
        case Need::Lock:
            member.stage = Member::Stage::Handover;
            expect_handover();
            devices_[index]->exchange_lock().queue(member);
            return;
        case Need::Dial:
            member.stage = Member::Stage::Handover;
            expect_handover();
            devices_[index]->dial_then([this, index](DialOutcome outcome) {
                hand_over(Handover{index, std::nullopt, std::move(outcome)});
            });
            return;
        case Need::Transport: member.stage = Member::Stage::Transport; return;
        case Need::Turn: member.stage = Member::Stage::Turn; return;
        case Need::Done:
            member.stage = Member::Stage::Done;
            --remaining_;
            return;
    }
}

void CallerFanOut::wait_once() {
    poll_fds_.clear();
    polled_members_.clear();
    std::optional<runtime::Clock::time_point> nearest;
    bool turn_due = false;
    std::size_t handovers_due = 0;
    for (std::size_t index = 0; index < devices_.size(); ++index) {
        Member& member = members_[index];
        if (member.stage == Member::Stage::Turn) {
            turn_due = true;
        } else if (member.stage == Member::Stage::Handover) {
            ++handovers_due;
        } else if (member.stage == Member::Stage::Transport) {
            const transport::PollTarget target = member.attempt->poll_target();
            poll_fds_.push_back(pollfd{target.fd, target.events, 0});
            polled_members_.push_back(index);
            const auto deadline = member.attempt->deadline();
            if (deadline && (!nearest || *deadline < *nearest)) {
                nearest = deadline;
            }
        }
    }
    if (turn_due) {
        // Members with more to do go on at once; the others are only looked at.
        nearest = runtime::Clock::now();
    }
    int wake_fd = -1;
    {
        std::lock_guard lock(mutex_);
        wake_fd = wake_fd_;
    }
    if (wake_fd >= 0) {
        poll_fds_.push_back(pollfd{wake_fd, POLLIN, 0});
    } else if (handovers_due != 0) {
        // No wake-up descriptor could be made: look for hand-overs every millisecond.
        const auto soon = runtime::Clock::now() + std::chrono::milliseconds(1);
        nearest = nearest ? std::min(*nearest, soon) : soon;
    }
    const runtime::PollOutcome waited = runtime::poll_until(poll_fds_, nearest);
    // The work first, the deadline second: every exchange is advanced once its socket is
    // ready or its deadline has passed.
    const auto now = runtime::Clock::now();
    for (std::size_t i = 0; i < polled_members_.size(); ++i) {
        const std::size_t index = polled_members_[i];
        DeviceAttempt& attempt = *members_[index].attempt;
        if (waited.kind == runtime::PollOutcome::Kind::Failed) {
            const tracing::DeviceScope scope(devices_[index]->id());
            attempt.wait_failed(waited.os_errno);
        } else {
            const auto deadline = attempt.deadline();
            const bool due = deadline && now >= *deadline;
            if (poll_fds_[i].revents == 0 && !due) {
                continue;
            }
            if (runtime::revents_say_peer_gone(poll_fds_[i])) {
                attempt.note_peer_gone();
            }
        }
        drive(index);
    }
    if (turn_due) {
        for (std::size_t index = 0; index < devices_.size(); ++index) {
            if (members_[index].stage == Member::Stage::Turn) {
                drive(index);
            }
        }
    }
    if (handovers_due != 0) {
        if (waited.kind == runtime::PollOutcome::Kind::Failed) {
            // The wait cannot even watch the wake-up descriptor: look again shortly rather
            // than at once.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            take_handovers();
        } else if (wake_fd < 0 || poll_fds_.back().revents != 0) {
            take_handovers();
        }
    }
}

void CallerFanOut::expect_handover() {
    std::lock_guard lock(mutex_);
    // Room for one hand-over per member, made before the first can come: a fan-out over warm
    // devices with free locks never needs it.
    handovers_.reserve(devices_.size());
    taken_.reserve(devices_.size());
    if (wake_fd_ < 0) {
        // Without one, `wait_once` looks for hand-overs every millisecond instead.
        wake_fd_ = util::platform::open_wake_event();
    }
}

void CallerFanOut::hand_over(Handover handover) noexcept {
    {
        // The wake-up is written under the lock too: once this thread lets go of the lock,
        // the fan-out may take the hand-over, finish and return at any moment.
        std::lock_guard lock(mutex_);
        handovers_.push_back(std::move(handover));
        if (wake_fd_ >= 0) {
            util::platform::signal_wake_event(wake_fd_);
        }
    }
    if (auto hook = after_hand_over_for_tests.load(std::memory_order_relaxed)) {
        hook();
    }
}

void CallerFanOut::take_handovers() {
    {
        std::lock_guard lock(mutex_);
        if (wake_fd_ >= 0) {
            util::platform::clear_wake_event(wake_fd_);
        }
        taken_.swap(handovers_);
    }
    for (Handover& handover : taken_) {
        DeviceAttempt& attempt = *members_[handover.index].attempt;
        const tracing::DeviceScope scope(devices_[handover.index]->id());
        if (handover.grant) {
            attempt.granted(std::move(*handover.grant));
        } else if (handover.dialled) {
            attempt.dialled(std::move(*handover.dialled));
        }
        drive(handover.index);
    }
    taken_.clear();
}

}  // namespace kestravo_core::devices
