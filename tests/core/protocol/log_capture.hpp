#pragma once

#include "tracing/sink.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace kestravo_core::testing {

/// Keeps every record of one target. The sink is process-wide and can be installed once, so
/// all tests share one instance; `start()` forgets what earlier tests left.
class LogCapture final : public tracing::Sink {
public:
    struct Record {
        tracing::Level level;
        std::string target;
        std::string text;
    };

    /// The shared capture, or nullptr when another sink was installed first.
    static LogCapture* instance() {
        static LogCapture capture;
        static const bool installed = tracing::install_sink(capture, tracing::Level::Trace);
        return installed ? &capture : nullptr;
    }

    void start(std::string_view target) {
        std::lock_guard lock(mutex_);
        target_ = target;
        records_.clear();
    }

    std::vector<Record> records() const {
        std::lock_guard lock(mutex_);
        return records_;
    }

    bool wants(tracing::Level, std::string_view target) noexcept override {
        std::lock_guard lock(mutex_);
        return target == target_;
    }

    void deliver(const tracing::Callsite& callsite, std::string_view text) noexcept override {
        std::lock_guard lock(mutex_);
        records_.push_back({callsite.level, std::string(callsite.target), std::string(text)});
    }

private:
    mutable std::mutex mutex_;
    std::string target_;
    std::vector<Record> records_;
};

}  // namespace kestravo_core::testing

/// Starts capturing `target`, or skips the test when another sink owns the process.
#define KESTRAVO_CAPTURE_LOG(variable, target)                                               \
    ::kestravo_core::testing::LogCapture* variable =                                         \
        ::kestravo_core::testing::LogCapture::instance();                                    \
    if (variable == nullptr) {                                                               \
        GTEST_SKIP() << "another log sink is installed in this process";                     \
    }                                                                                        \
    variable->start(target)
