#include "devices/sis_keepalive.hpp"

#include "protocol/catalogue.hpp"
#include "tracing/record.hpp"
#include "tracing/targets.hpp"
#include "util/uuid.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string_view>

namespace kestravo_core::devices {

/// One task's stop switch. `signal` and `ended` are touched on the device's strand only.
struct SisKeepalive::TaskControl {
    explicit TaskControl(Device::Strand task_strand) : strand(std::move(task_strand)) {}
    Device::Strand strand;
    asio::cancellation_signal signal;
    bool ended = false;
    std::atomic<bool> abort_requested{false};
};

/// How many tasks are still running, for `wait_ended`.
struct SisKeepalive::Tracker {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t running = 0;

    void task_ended() {
        {
            std::lock_guard lock(mutex);
            --running;
        }
        changed.notify_all();
    }
};

namespace {

constexpr std::string_view k_eager = "eager";
constexpr std::string_view k_periodic = "periodic";
constexpr std::string_view k_retry = "retry";

protocol::Instruction keepalive_instruction() {
    // The firmware read is part of the built-in catalogue; its absence is a build fault.
    return protocol::read_instruction(protocol::lookup_read_field("FIRMWARE").value());
}

asio::awaitable<void> run_task(std::shared_ptr<Device> device,
                               std::shared_ptr<SisKeepalive::TaskControl> control) {
    const config::DeviceConfig& settings = device->settings();
    [[maybe_unused]] tracing::Span span =
        KESTRAVO_SPAN(tracing::Level::Info, tracing::targets::sis_keepalive, "sis_keepalive",
                      tracing::field::plain("device", settings.id),
                      tracing::field::plain("sis_keepalive_id", util::new_uuid_v4()));

    const protocol::Instruction instruction = keepalive_instruction();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    std::string_view trigger = k_eager;
    for (;;) {
        if (control->abort_requested.load(std::memory_order_acquire)) {
            co_return;
        }
        DeviceResult result = co_await device->keepalive_exchange(instruction);

        std::optional<util::Duration> delay;
        std::string_view next;
        if (result) {
            KESTRAVO_EVENT(tracing::Level::Debug, tracing::targets::sis_keepalive, "device warm",
                           tracing::field::boolean("warm", true),
                           tracing::field::quoted("trigger", trigger));
            delay = settings.sis_keepalive;
            next = k_periodic;
        } else {
            KESTRAVO_EVENT(tracing::Level::Warn, tracing::targets::sis_keepalive, "device cold",
                           tracing::field::boolean("warm", false),
                           tracing::field::quoted("trigger", trigger),
                           tracing::field::plain("error", result.error().message()));
            delay = settings.eager_retry;
            next = k_retry;
        }
        if (!delay) {
            co_return;
        }
        // Counted from the end of the exchange; a delay past the clock's range never ends.
        timer.expires_at(
            runtime::deadline_after(*delay).value_or(runtime::Clock::time_point::max()));
        co_await timer.async_wait(asio::use_awaitable);
        trigger = next;
    }
}

}  // namespace

SisKeepalive SisKeepalive::start(asio::any_io_executor executor,
                                 std::vector<std::shared_ptr<Device>> devices) {
    SisKeepalive keepalive;
    keepalive.executor_ = std::move(executor);
    keepalive.tracker_ = std::make_shared<Tracker>();

    std::erase_if(devices, [](const auto& device) { return !device->settings().eager; });
    std::stable_sort(devices.begin(), devices.end(),
                     [](const auto& a, const auto& b) { return a->id() < b->id(); });
    for (const auto& device : devices) {
        if (keepalive.tasks_.contains(device->id())) {
            continue;
        }
        auto control = std::make_shared<TaskControl>(device->strand());
        {
            std::lock_guard lock(keepalive.tracker_->mutex);
            ++keepalive.tracker_->running;
        }
        asio::co_spawn(control->strand, run_task(device, control),
                       asio::bind_cancellation_slot(
                           control->signal.slot(),
                           [control, tracker = keepalive.tracker_](std::exception_ptr) {
                               // Runs on the device's strand.
                               control->ended = true;
                               tracker->task_ended();
                           }));
        keepalive.tasks_.emplace(device->id(), std::move(control));
    }
    return keepalive;
}

SisKeepalive& SisKeepalive::operator=(SisKeepalive&& other) noexcept {
    if (this != &other) {
        abort_all();
        executor_ = std::move(other.executor_);
        tasks_ = std::move(other.tasks_);
        tracker_ = std::move(other.tracker_);
    }
    return *this;
}

SisKeepalive::~SisKeepalive() { abort_all(); }

void SisKeepalive::abort_all() {
    for (auto& [id, control] : tasks_) {
        control->abort_requested.store(true, std::memory_order_release);
        // Cancellation must be emitted where the task runs.
        asio::post(control->strand, [control] {
            if (!control->ended) {
                control->signal.emit(asio::cancellation_type::terminal);
            }
        });
    }
}

bool SisKeepalive::wait_ended(util::Duration limit) const {
    if (!tracker_) {
        return true;
    }
    std::unique_lock lock(tracker_->mutex);
    auto all_ended = [&] { return tracker_->running == 0; };
    const auto until = runtime::deadline_after(limit);
    if (!until) {
        tracker_->changed.wait(lock, all_ended);
        return true;
    }
    return tracker_->changed.wait_until(lock, *until, all_ended);
}

std::vector<std::string> SisKeepalive::device_ids() const {
    std::vector<std::string> ids;
    ids.reserve(tasks_.size());
    for (const auto& [id, control] : tasks_) {
        ids.push_back(id);
    }
    return ids;
}

}  // namespace kestravo_core::devices
