/*
 * Sets up and tears down a pool of worker threads around one io_context. A work guard keeps
 * `run()` from returning while no work is queued, and each worker counts itself out under the
 * shared mutex when `run()` ends. Shutdown drops the guard, stops the context, waits on the
 * condition variable until the count falls to zero (or one, when called by a worker), then joins
 * or detaches the threads. The `Workers` state is shared by every thread, so it outlives a worker
 * that gets detached.
 */
#include "runtime/runtime.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/steady_timer.hpp>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>

namespace kestravo_core::runtime {
namespace {

// Which runtime's `Workers` the current thread serves, set for the whole of `run()`.
// `runs_on_this_thread` compares addresses against it, and it stays null on threads that are not
// workers.
thread_local const void* t_current_workers = nullptr;

std::string os_error_text(const std::system_error& error) {
    return error.code().message() + " (os error " + std::to_string(error.code().value()) + ")";
}

}  // namespace

struct Runtime::Workers {
    std::mutex mutex;
    std::condition_variable all_done;
    std::size_t running = 0;
    std::vector<std::thread> threads;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
    bool shut_down = false;
};

std::expected<std::unique_ptr<Runtime>, std::string> Runtime::create(unsigned worker_threads) {
    if (worker_threads == 0) {
        // `hardware_concurrency` may report 0, so `max` keeps at least one worker.
        worker_threads = std::max(1u, std::thread::hardware_concurrency());
    }
    // The worker count doubles as the context's concurrency hint.
    auto context = std::make_shared<asio::io_context>(static_cast<int>(worker_threads));
    try {
        // Opens the reactor's own descriptors now, while the runtime is created, rather than at
        // its first dial, when the process may have none left.
        asio::steady_timer reactor_opened(*context);
    } catch (const std::system_error& error) {
        return std::unexpected(os_error_text(error));
    }
    auto workers = std::make_shared<Workers>();
    // Without this guard, `run()` would return as soon as the queue emptied; `shutdown` resets it.
    workers->keep_running.emplace(context->get_executor());
    std::unique_ptr<Runtime> runtime(new Runtime(context, workers));
    try {
        for (unsigned i = 0; i < worker_threads; ++i) {
            {
                // The thread is counted before it starts so that `shutdown` never waits on a
                // thread that is not yet counted. If `emplace_back` throws, the catch undoes this
                // increment.
                std::lock_guard lock(workers->mutex);
                ++workers->running;
            }
            workers->threads.emplace_back([context, workers] {
                t_current_workers = workers.get();
                context->run();
                t_current_workers = nullptr;
                std::lock_guard lock(workers->mutex);
                --workers->running;
                workers->all_done.notify_all();
            });
        }
    } catch (const std::system_error& error) {
        {
            std::lock_guard lock(workers->mutex);
            --workers->running;  // the thread that failed to start
        }
        // The threads already started are stopped and joined here. `shut_down` is then set, so the
        // destructor's call when `runtime` goes out of scope returns at once.
        runtime->shutdown(std::chrono::nanoseconds::max());
        return std::unexpected(os_error_text(error));
    }
    return runtime;
}

Runtime::Runtime(std::shared_ptr<asio::io_context> context, std::shared_ptr<Workers> workers)
    : context_(std::move(context)), workers_(std::move(workers)) {}

Runtime::~Runtime() { shutdown(std::chrono::nanoseconds::max()); }

bool Runtime::runs_on_this_thread() const noexcept { return t_current_workers == workers_.get(); }

void Runtime::shutdown(std::chrono::nanoseconds limit) {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(workers_->mutex);
        if (workers_->shut_down) {
            return;
        }
        // With the flag, the guard and the thread list all changed under the mutex, a second call
        // returns early and finds no threads.
        workers_->shut_down = true;
        workers_->keep_running.reset();
        threads.swap(workers_->threads);
    }
    context_->stop();
    // A worker that shuts its own runtime down (a log handler tearing down what owns it) waits for
    // the others only.
    const std::size_t self = runs_on_this_thread() ? 1 : 0;
    bool finished;
    {
        std::unique_lock lock(workers_->mutex);
        // Called from one of four workers, this waits until `running` is 1, the caller itself.
        auto none_running = [&] { return workers_->running == self; };
        if (limit == std::chrono::nanoseconds::max()) {
            workers_->all_done.wait(lock, none_running);
            finished = true;
        } else {
            finished = workers_->all_done.wait_for(lock, limit, none_running);
        }
    }
    // After a timed-out wait every thread is detached, finished or not, because a join could block
    // past `limit`.
    for (std::thread& thread : threads) {
        // A worker shutting the runtime down cannot join itself; the others end on their own.
        if (finished && thread.get_id() != std::this_thread::get_id()) {
            thread.join();
        } else {
            thread.detach();
        }
    }
}

}  // namespace kestravo_core::runtime
