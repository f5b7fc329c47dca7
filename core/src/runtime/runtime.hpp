#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <expected>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kestravo_core::runtime {

/// The asynchronous runtime of one registry of devices: one io_context served by one worker thread
/// per core. Worker threads share ownership of the context, so threads that outlive a bounded
/// shutdown keep it alive until they end.
class Runtime {
public:
    /// Starts the worker threads; the error is the operating system's text.
    static std::expected<std::unique_ptr<Runtime>, std::string> create(unsigned worker_threads = 0);

    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    /// Stops the workers and waits for them without a time limit.
    ~Runtime();

    asio::any_io_executor executor() const { return context_->get_executor(); }
    asio::io_context& context() const { return *context_; }

    /// Whether the calling thread is one of this runtime's workers. Such a thread must not
    /// block on the runtime: it may be the one thread that would have to run the work.
    bool runs_on_this_thread() const noexcept;

    /// Stops the runtime: no further handler runs, the workers are told to return, and the
    /// call waits at most `limit` for them. Workers still busy then are left to finish on
    /// their own. Idempotent.
    void shutdown(std::chrono::nanoseconds limit);

private:
    struct Workers;
    Runtime(std::shared_ptr<asio::io_context> context, std::shared_ptr<Workers> workers);

    std::shared_ptr<asio::io_context> context_;
    std::shared_ptr<Workers> workers_;
};

}  // namespace kestravo_core::runtime
