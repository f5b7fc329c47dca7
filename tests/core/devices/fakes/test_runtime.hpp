#pragma once

#include "config/resolved_config.hpp"

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kestravo_core::testing {

/// An io_context run by two threads, as a session runs its runtime; the test thread blocks
/// on futures the way a Python call does. Declare it before anything that uses its executor,
/// so it goes last.
class TestRuntime {
public:
    explicit TestRuntime(unsigned threads = 2) : work_(context_.get_executor()) {
        for (unsigned i = 0; i < threads; ++i) {
            threads_.emplace_back([this] { context_.run(); });
        }
    }
    TestRuntime(const TestRuntime&) = delete;
    TestRuntime& operator=(const TestRuntime&) = delete;
    ~TestRuntime() {
        context_.stop();
        for (auto& thread : threads_) {
            thread.join();
        }
    }

    asio::io_context::executor_type executor() { return context_.get_executor(); }

    template <class T>
    std::future<T> spawn(asio::awaitable<T> body) {
        return asio::co_spawn(context_, std::move(body), asio::use_future);
    }

    /// Blocks until `body` completes; a hung body fails the test instead of hanging it.
    template <class T>
    static T wait(std::future<T> future, std::chrono::seconds limit = std::chrono::seconds(20)) {
        if (future.wait_for(limit) != std::future_status::ready) {
            throw std::runtime_error("the operation did not complete");
        }
        return future.get();
    }

    template <class T>
    T run(asio::awaitable<T> body) {
        return wait(spawn(std::move(body)));
    }

private:
    asio::io_context context_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

/// A device record with millisecond limits for tests.
inline config::DeviceConfig test_device(std::string id,
                                        std::chrono::milliseconds connect,
                                        std::chrono::milliseconds exchange,
                                        std::optional<std::chrono::milliseconds> cold_backoff) {
    config::DeviceConfig device;
    device.id = std::move(id);
    device.host = "127.0.0.1";
    device.username = "admin";
    device.connect = connect;
    device.exchange = exchange;
    if (cold_backoff) {
        device.cold_backoff = *cold_backoff;
    } else {
        device.cold_backoff.reset();
    }
    return device;
}

}  // namespace kestravo_core::testing
