#include "devices/caller_fan_out.hpp"

#include "runtime/poll_wait.hpp"
#include "tracing/device_scope.hpp"
#include "util/platform/wake_event.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace kestravo_core::devices {

struct CallerFanOut::Member final : runtime::FifoLock::Waiter {
    enum class Stage : std::uint8_t { Done, Queued, Dialling, Exchanging };

    CallerFanOut* owner = nullptr;
    std::size_t index = 0;
    Stage stage = Stage::Done;
    runtime::FifoLock::Guard guard;
    bool had_connection = false;
    bool retried = false;
    std::optional<Controller::Exchange> exchange;

    // Runs on whichever thread grants the lock.
    void complete(std::error_code, runtime::FifoLock::Guard granted) override {
        owner->hand_over(Handover{index, std::move(granted), std::nullopt});
    }
};

CallerFanOut::CallerFanOut(const std::vector<std::shared_ptr<Device>>& members,
                           const protocol::Instruction& instruction)
    : devices_(members),
      instruction_(instruction),
      members_(new Member[members.size()]),
      outcomes_(members.size()) {}

CallerFanOut::~CallerFanOut() {
    if (wake_fd_ >= 0) {
        util::platform::close_wake_event(wake_fd_);
    }
}

std::vector<std::optional<DeviceResult>> CallerFanOut::run() {
    remaining_ = devices_.size();
    for (std::size_t index = 0; index < devices_.size(); ++index) {
        members_[index].owner = this;
        members_[index].index = index;
        // Each step of a member is that device's work: its records name the device.
        const tracing::DeviceScope scope(devices_[index]->id());
        start(index);
    }
    while (remaining_ != 0) {
        wait_once();
    }
    return std::move(outcomes_);
}

void CallerFanOut::start(std::size_t index) {
    Device& device = *devices_[index];
    if (auto refusal = device.disabled_refusal(instruction_.name)) {
        finish(index, std::unexpected(std::move(*refusal)));
        return;
    }
    if (auto guard = device.exchange_lock().try_lock()) {
        granted(index, std::move(*guard));
        return;
    }
    members_[index].stage = Member::Stage::Queued;
    wake_fd();  // before the grant can be handed over
    device.exchange_lock().queue(members_[index]);
}

void CallerFanOut::granted(std::size_t index, runtime::FifoLock::Guard guard) {
    Member& member = members_[index];
    member.guard = std::move(guard);
    member.had_connection = devices_[index]->connection() != nullptr;
    begin_attempt(index);
}

void CallerFanOut::begin_attempt(std::size_t index) {
    Member& member = members_[index];
    Device& device = *devices_[index];
    Controller* connection = device.connection();
    if (connection == nullptr) {
        if (auto refusal = device.cold_refusal(false)) {
            finish(index, std::unexpected(std::move(*refusal)));
            return;
        }
        member.stage = Member::Stage::Dialling;
        wake_fd();
        device.dial_then([this, index](Device::DialOutcome outcome) {
            hand_over(Handover{index, std::nullopt, std::move(outcome)});
        });
        return;
    }
    member.stage = Member::Stage::Exchanging;
    member.exchange.emplace(connection->begin(instruction_));
    advance(index);
}

void CallerFanOut::dialled(std::size_t index, Device::DialOutcome outcome) {
    if (auto failure = devices_[index]->store_dial(std::move(outcome))) {
        finish(index, std::unexpected(std::move(*failure)));
        return;
    }
    begin_attempt(index);
}

void CallerFanOut::advance(std::size_t index) {
    Member& member = members_[index];
    std::optional<ExchangeResult> outcome =
        devices_[index]->connection()->advance(*member.exchange, instruction_, read_buffer_);
    if (!outcome) {
        return;
    }
    member.exchange.reset();
    if (auto result =
            devices_[index]->settle(std::move(*outcome), member.had_connection, member.retried)) {
        finish(index, std::move(*result));
        return;
    }
    begin_attempt(index);
}

void CallerFanOut::finish(std::size_t index, DeviceResult result) {
    Member& member = members_[index];
    devices_[index]->record_outcome(instruction_, result);
    outcomes_[index] = std::move(result);
    member.stage = Member::Stage::Done;
    member.exchange.reset();
    --remaining_;
    // Last: the next waiter (perhaps another member of this very fan-out) is granted here.
    member.guard.reset();
}

void CallerFanOut::wait_once() {
    // Kept across waits: a fan-out waits many times, and its capacity is all it needs.
    std::vector<pollfd>& fds = poll_fds_;
    std::vector<std::size_t>& polled = polled_members_;
    fds.clear();
    polled.clear();
    std::optional<runtime::Clock::time_point> nearest;
    for (std::size_t index = 0; index < devices_.size(); ++index) {
        Member& member = members_[index];
        if (member.stage != Member::Stage::Exchanging) {
            continue;
        }
        const transport::PollTarget target =
            devices_[index]->connection()->transport().poll_target();
        fds.push_back(pollfd{target.fd, target.events, 0});
        polled.push_back(index);
        if (member.exchange->deadline && (!nearest || *member.exchange->deadline < *nearest)) {
            nearest = member.exchange->deadline;
        }
    }
    const bool handovers_due = polled.size() < remaining_;
    if (wake_fd_ >= 0) {
        fds.push_back(pollfd{wake_fd_, POLLIN, 0});
    } else if (handovers_due) {
        // No wake-up descriptor could be made: look for hand-overs every millisecond.
        const auto soon = runtime::Clock::now() + std::chrono::milliseconds(1);
        nearest = nearest ? std::min(*nearest, soon) : soon;
    }
    runtime::poll_until(fds, nearest);
    // The work first, the deadline second: every exchange is advanced once its socket is
    // ready or its deadline has passed.
    const auto now = runtime::Clock::now();
    for (std::size_t i = 0; i < polled.size(); ++i) {
        const std::size_t index = polled[i];
        Member& member = members_[index];
        const bool due = member.exchange->deadline && now >= *member.exchange->deadline;
        if (fds[i].revents == 0 && !due) {
            continue;
        }
        const tracing::DeviceScope scope(devices_[index]->id());
        if (runtime::peer_gone(fds[i])) {
            member.exchange->machine.peer_gone();
        }
        advance(index);
    }
    if (wake_fd_ >= 0 ? fds.back().revents != 0 : handovers_due) {
        take_handovers();
    }
}

int CallerFanOut::wake_fd() {
    if (wake_fd_ < 0) {
        // Without one, `wait_once` looks for hand-overs every millisecond instead.
        wake_fd_ = util::platform::open_wake_event();
    }
    return wake_fd_;
}

void CallerFanOut::hand_over(Handover handover) {
    {
        std::lock_guard lock(mutex_);
        handovers_.push_back(std::move(handover));
    }
    if (wake_fd_ >= 0) {
        util::platform::signal_wake_event(wake_fd_);
    }
}

void CallerFanOut::take_handovers() {
    if (wake_fd_ >= 0) {
        util::platform::clear_wake_event(wake_fd_);
    }
    std::vector<Handover> taken;
    {
        std::lock_guard lock(mutex_);
        taken.swap(handovers_);
    }
    for (Handover& handover : taken) {
        const tracing::DeviceScope scope(devices_[handover.index]->id());
        if (handover.grant) {
            granted(handover.index, std::move(*handover.grant));
        } else if (handover.dialled) {
            dialled(handover.index, std::move(*handover.dialled));
        }
    }
}

}  // namespace kestravo_core::devices
