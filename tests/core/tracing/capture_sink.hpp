#pragma once

#include "tracing/sink.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace kestravo_test {

/// One record as the sink received it.
struct CapturedRecord {
    kestravo_core::tracing::Level level;
    std::string target;
    std::string file;
    unsigned line;
    std::string text;
};

/// The test binary's process-wide sink. A sink can be installed only once per process, so
/// every test that looks at records shares this one; it captures nothing until a `Capture`
/// scope asks for records.
class CaptureSink final : public kestravo_core::tracing::Sink {
public:
    /// The instance, installed on first use with the DEBUG ceiling the Python bridge uses;
    /// null when another sink got the process first.
    static CaptureSink* instance();

    bool wants(kestravo_core::tracing::Level level, std::string_view target) noexcept override;
    void deliver(const kestravo_core::tracing::Callsite& callsite,
                 std::string_view text) noexcept override;

    /// How often `wants` was asked about a level more verbose than the ceiling.
    int asked_above_ceiling() const { return asked_above_ceiling_.load(); }

private:
    friend class Capture;
    void start(kestravo_core::tracing::Level up_to);
    std::vector<CapturedRecord> stop();

    // 0 captures nothing; otherwise the most verbose level wanted.
    std::atomic<int> up_to_{0};
    std::atomic<int> asked_above_ceiling_{0};
    std::mutex mutex_;
    std::vector<CapturedRecord> records_;
};

/// Skips the test when another sink owns the process (only possible when the whole test
/// binary runs in one process; CTest runs each test on its own).
class CapturingTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (CaptureSink::instance() == nullptr) {
            GTEST_SKIP() << "another log sink was installed first in this process";
        }
    }
};

/// Captures records up to a level for the scope's lifetime. Use inside a `CapturingTest`.
class Capture {
public:
    explicit Capture(kestravo_core::tracing::Level up_to);
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    /// The records so far, in delivery order; clears them.
    std::vector<CapturedRecord> take();

private:
    CaptureSink& sink_;
};

}  // namespace kestravo_test
