#pragma once

#include "support/enum_printing.hpp"
#include "tracing/level.hpp"
#include "tracing/sink.hpp"

#include <atomic>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace kestravo_test {

/// One record as the sink received it.
struct LogRecord {
    kestravo_core::tracing::Level level;
    std::string target;
    std::string file;
    unsigned line;
    std::string text;
};

void PrintTo(const LogRecord& record, std::ostream* out);

/// The test binary's one sink. The tracing facade takes a single sink for the life of the
/// process, so every test that looks at records shares this one, whether CTest runs the tests
/// one per process or the whole binary runs at once. It wants nothing until a `Scope` asks for
/// records.
class LogCapture final : public kestravo_core::tracing::Sink {
public:
    /// The ceiling it is installed with: DEBUG, as the Python bridge installs its own.
    static constexpr kestravo_core::tracing::Level ceiling = kestravo_core::tracing::Level::Debug;

    /// The capture, installed on first use. It lives as long as the process, like the sink
    /// slot, so a worker left behind by a test can still log into it safely.
    static LogCapture& instance();

    /// False only if something else in this binary installed a sink first; every `Scope` then
    /// fails its test.
    bool installed() const { return installed_; }

    /// How often `wants` was asked about a level more verbose than the ceiling.
    int asked_above_ceiling() const { return asked_above_ceiling_.load(); }

    bool wants(kestravo_core::tracing::Level level, std::string_view target) noexcept override;
    void deliver(const kestravo_core::tracing::Callsite& callsite,
                 std::string_view text) noexcept override;

    /// Captures records up to a level, of one target or of all, for its lifetime. It starts
    /// with no records (whatever an earlier scope saw is forgotten) and drops them when it
    /// ends. One scope at a time: the sink is shared.
    class Scope {
    public:
        explicit Scope(kestravo_core::tracing::Level up_to = ceiling);
        explicit Scope(std::string_view target, kestravo_core::tracing::Level up_to = ceiling);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

        /// The records so far, in delivery order.
        std::vector<LogRecord> records() const;
        /// The records so far, in delivery order; clears them.
        std::vector<LogRecord> take();

    private:
        LogCapture& capture_;
    };

private:
    LogCapture() = default;
    bool accepts(kestravo_core::tracing::Level level, std::string_view target) const;
    void start(std::optional<std::string_view> target, kestravo_core::tracing::Level up_to);
    void stop();

    bool installed_ = false;
    std::atomic<int> asked_above_ceiling_{0};
    mutable std::mutex mutex_;
    bool active_ = false;
    kestravo_core::tracing::Level up_to_ = ceiling;
    std::optional<std::string> target_;
    std::vector<LogRecord> records_;
};

}  // namespace kestravo_test
