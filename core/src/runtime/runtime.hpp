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

/// The asynchronous runtime a session owns: one io_context served by one worker thread per
/// core. Worker threads share ownership of the context, so threads that outlive a bounded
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

    /// Runs `operation` on the runtime and blocks the calling thread until it completes.
    /// An exception escaping the operation comes back as its text.
    template <class T>
    std::expected<T, std::string> block_on(asio::awaitable<T> operation) {
        std::promise<std::expected<T, std::string>> done;
        auto result = done.get_future();
        asio::co_spawn(*context_, std::move(operation),
                       [&done](std::exception_ptr failure, T value) {
                           if (failure) {
                               done.set_value(std::unexpected(describe(failure)));
                           } else {
                               done.set_value(std::move(value));
                           }
                       });
        return result.get();
    }

    /// Stops the runtime: no further handler runs, the workers are told to return, and the
    /// call waits at most `limit` for them. Workers still busy then are left to finish on
    /// their own. Idempotent.
    void shutdown(std::chrono::nanoseconds limit);

private:
    struct Workers;
    Runtime(std::shared_ptr<asio::io_context> context, std::shared_ptr<Workers> workers);
    static std::string describe(const std::exception_ptr& failure);

    std::shared_ptr<asio::io_context> context_;
    std::shared_ptr<Workers> workers_;
};

}  // namespace kestravo_core::runtime
