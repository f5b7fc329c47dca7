#pragma once

#include "devices/device.hpp"
#include "util/duration.hpp"

#include <asio/any_io_executor.hpp>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kestravo_core::devices {

/// Keeps eager devices warm: one background task per eager device reads `FIRMWARE` at once,
/// then every keepalive period while the device answers and every retry interval while it
/// does not, dialling it even while it is cold.
///
/// Tasks hold shared references to their devices, so dropping the registry while a task winds
/// down is safe; the device (and its connection) goes when the task lets go of it.
///
/// A task is a small record, not a coroutine: between exchanges it is one timer wait, and an
/// exchange's coroutine frames live only while it runs. A session of thousands of eager
/// devices spends nearly all their time asleep.
class SisKeepalive {
public:
    /// No tasks.
    SisKeepalive() = default;

    /// Starts one task per eager device, in id order, at most one per id. Each task runs on its
    /// device's strand, which belongs to `executor`'s context (the registry's).
    static SisKeepalive start(asio::any_io_executor executor,
                              std::vector<std::shared_ptr<Device>> devices);

    SisKeepalive(SisKeepalive&&) noexcept = default;
    SisKeepalive& operator=(SisKeepalive&& other) noexcept;
    SisKeepalive(const SisKeepalive&) = delete;
    SisKeepalive& operator=(const SisKeepalive&) = delete;
    /// Aborts every task.
    ~SisKeepalive();

    /// Asks every task to end and returns at once. A sleeping task ends without finishing its
    /// sleep; one inside an exchange ends at its next suspension point, releasing the device's
    /// exchange lock and discarding its connection. No new exchange starts after this returns.
    /// The ends themselves happen on the runtime's threads; see `wait_ended`.
    void abort_all();

    /// Blocks until every task has ended or `limit` has passed; true when all have ended.
    /// Never call it from one of the runtime's own threads.
    bool wait_ended(util::Duration limit) const;

    /// The ids that have a task, in id order.
    std::vector<std::string> device_ids() const;

    struct Task;
    struct Tracker;

private:
    asio::any_io_executor executor_;
    std::map<std::string, std::shared_ptr<Task>> tasks_;
    std::shared_ptr<Tracker> tracker_;
};

}  // namespace kestravo_core::devices
