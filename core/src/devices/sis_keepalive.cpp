#include "devices/sis_keepalive.hpp"

#include "protocol/catalogue.hpp"
#include "tracing/record.hpp"
#include "tracing/targets.hpp"
#include "util/uuid.hpp"

#include <asio/basic_waitable_timer.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/post.hpp>
#include <asio/wait_traits.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

namespace kestravo_core::devices {

namespace {

constexpr std::string_view k_eager = "eager";
constexpr std::string_view k_periodic = "periodic";
constexpr std::string_view k_retry = "retry";

protocol::Instruction keepalive_instruction() {
    // The firmware read is part of the built-in catalogue; its absence is a build fault.
    return protocol::read_instruction(protocol::lookup_read_field("FIRMWARE").value());
}

}  // namespace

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

/// One eager device's keepalive: exchange, sleep, exchange again. Every step is a handler on
/// the device's strand, and everything here but `abort_requested` is touched only there.
/// Handlers hold the task; the task holds the device until it ends.
struct SisKeepalive::Task : std::enable_shared_from_this<Task> {
    // Typed with the device's strand, so that neither the timer nor its waits need an
    // executor wrapped on the heap.
    using Timer = asio::
        basic_waitable_timer<runtime::Clock, asio::wait_traits<runtime::Clock>, Device::Strand>;

    Task(std::shared_ptr<Device> task_device, std::shared_ptr<Tracker> task_tracker)
        : device(std::move(task_device)),
          tracker(std::move(task_tracker)),
          timer(device->strand()) {}

    /// The task's first run: its span, then its first exchange (which an abort ends at once).
    void begin() noexcept {
        // A span only announces the task: its records carry the device through the strand.
        [[maybe_unused]] const tracing::Span span =
            KESTRAVO_SPAN(tracing::Level::Info, tracing::targets::sis_keepalive, "sis_keepalive",
                          tracing::field::plain("device", device->id()),
                          tracing::field::plain("sis_keepalive_id", util::new_uuid_v4()));
        exchange();
    }

    void exchange() noexcept {
        if (abort_requested.load(std::memory_order_acquire)) {
            end();
            return;
        }
        try {
            if (!instruction) {
                instruction = keepalive_instruction();
            }
            exchange_signal = std::make_unique<asio::cancellation_signal>();
            device->keepalive_exchange(
                *instruction,
                asio::bind_cancellation_slot(
                    exchange_signal->slot(),
                    [task = shared_from_this()](std::exception_ptr failure, DeviceResult result) {
                        task->exchanged(failure, std::move(result));
                    }));
        } catch (...) {
            // Out of memory: the task cannot go on, and nothing waits for it to say why.
            end();
        }
    }

    void exchanged(std::exception_ptr failure, DeviceResult result) noexcept {
        exchange_signal.reset();
        if (failure || abort_requested.load(std::memory_order_acquire)) {
            // Aborted where it waited (or failed to run at all).
            end();
            return;
        }
        std::optional<util::Duration> delay;
        std::string_view next;
        if (result) {
            KESTRAVO_EVENT(tracing::Level::Debug, tracing::targets::sis_keepalive, "device warm",
                           tracing::field::boolean("warm", true),
                           tracing::field::quoted("trigger", trigger));
            delay = device->settings().sis_keepalive;
            next = k_periodic;
        } else {
            KESTRAVO_EVENT(tracing::Level::Warn, tracing::targets::sis_keepalive, "device cold",
                           tracing::field::boolean("warm", false),
                           tracing::field::quoted("trigger", trigger),
                           tracing::field::plain("error", result.error().message()));
            delay = device->settings().eager_retry;
            next = k_retry;
        }
        if (!delay) {
            end();
            return;
        }
        trigger = next;
        try {
            // Counted from the end of the exchange; a delay past the clock's range never ends.
            timer.expires_at(
                runtime::deadline_after(*delay).value_or(runtime::Clock::time_point::max()));
            timer.async_wait([task = shared_from_this()](const std::error_code& error) {
                if (error) {
                    task->end();  // cancelled by an abort
                } else {
                    task->exchange();
                }
            });
        } catch (...) {
            end();
        }
    }

    /// Ends the task where it stands: a sleep is cut short, an exchange is abandoned at its
    /// next suspension point (its completion then ends the task).
    void abort() noexcept {
        if (ended) {
            return;
        }
        if (exchange_signal) {
            exchange_signal->emit(asio::cancellation_type::terminal);
        } else {
            timer.cancel();
        }
    }

    void end() noexcept {
        if (ended) {
            return;
        }
        ended = true;
        device.reset();
        tracker->task_ended();
    }

    std::shared_ptr<Device> device;
    std::shared_ptr<Tracker> tracker;
    std::optional<protocol::Instruction> instruction;  // built on the first exchange
    Timer timer;
    // Exists only while an exchange runs: a sleeping task holds no handler memory for it.
    std::unique_ptr<asio::cancellation_signal> exchange_signal;
    std::string_view trigger = k_eager;
    bool ended = false;
    std::atomic<bool> abort_requested{false};
};

SisKeepalive SisKeepalive::start(asio::any_io_executor executor,
                                 std::vector<std::shared_ptr<Device>> devices) {
    SisKeepalive keepalive;
    keepalive.executor_ = std::move(executor);
    keepalive.tracker_ = std::make_shared<Tracker>();

    std::erase_if(devices, [](const auto& device) { return !device->settings().eager; });
    std::stable_sort(devices.begin(), devices.end(),
                     [](const auto& a, const auto& b) { return a->id() < b->id(); });
    for (auto& device : devices) {
        if (keepalive.tasks_.contains(device->id())) {
            continue;
        }
        const Device::Strand strand = device->strand();
        std::string id = device->id();
        auto task = std::make_shared<Task>(std::move(device), keepalive.tracker_);
        {
            std::lock_guard lock(keepalive.tracker_->mutex);
            ++keepalive.tracker_->running;
        }
        try {
            asio::post(strand, [task] { task->begin(); });
        } catch (...) {
            keepalive.tracker_->task_ended();
            throw;
        }
        keepalive.tasks_.emplace(std::move(id), std::move(task));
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
    for (auto& [id, task] : tasks_) {
        task->abort_requested.store(true, std::memory_order_release);
        // The timer and the exchange's cancellation belong to the device's strand.
        asio::post(task->timer.get_executor(), [task] { task->abort(); });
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
    for (const auto& [id, task] : tasks_) {
        ids.push_back(id);
    }
    return ids;
}

}  // namespace kestravo_core::devices
