/*
 * Implements the shared log capture: one LogCapture installed as the process's tracing sink on
 * first use, plus Scope objects that switch it on for a level and an optional target and off
 * again. wants and deliver both apply the current scope's filter under the same mutex that start,
 * stop, records and take hold. As a result, a record is stored only if a scope still accepts it at
 * the moment of delivery.
 */
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <utility>

namespace kestravo_test {

using kestravo_core::tracing::Level;

// Writes a record as [level target file:line] text, formatting the level through its PrintTo
// overload.
void PrintTo(const LogRecord& record, std::ostream* out) {
    *out << '[' << ::testing::PrintToString(record.level) << ' ' << record.target << ' '
         << record.file << ':' << record.line << "] " << record.text;
}

LogCapture& LogCapture::instance() {
    // A function-local static is initialised once, even when first calls race, so install_sink is
    // tried only once per process; installed_ keeps whether it succeeded.
    static LogCapture* capture = [] {
        auto* created = new LogCapture();  // never freed: see the declaration
        created->installed_ = kestravo_core::tracing::install_sink(*created, ceiling);
        return created;
    }();
    return *capture;
}

bool LogCapture::accepts(Level level, std::string_view target) const {
    // A record passes only while a scope is active, at or below up_to_, and, if a target is set,
    // on exactly that target. With up_to_ Info, Warn is taken and Debug is refused.
    return active_ && level <= up_to_ && (!target_ || *target_ == target);
}

bool LogCapture::wants(Level level, std::string_view target) noexcept {
    // Counted before taking the lock, on an atomic, so tests can read the count without the mutex.
    if (level > ceiling) {
        asked_above_ceiling_.fetch_add(1);
    }
    std::lock_guard lock(mutex_);
    return accepts(level, target);
}

void LogCapture::deliver(const kestravo_core::tracing::Callsite& callsite,
                         std::string_view text) noexcept {
    std::lock_guard lock(mutex_);
    // Asked again: a scope may have ended (or another begun) since `wants` said yes.
    if (accepts(callsite.level, callsite.target)) {
        records_.push_back({callsite.level, std::string(callsite.target), callsite.file,
                            callsite.line, std::string(text)});
    }
}

void LogCapture::start(std::optional<std::string_view> target, Level up_to) {
    // A failed install is reported to the test, but the scope still starts, so it sees no records
    // rather than crashing.
    if (!installed_) {
        ADD_FAILURE() << "another log sink was installed in this process first; the test "
                         "binary must install none but the shared log capture";
    }
    std::lock_guard lock(mutex_);
    if (active_) {
        ADD_FAILURE() << "a log capture scope is already active";
    }
    active_ = true;
    up_to_ = up_to;
    target_ = target ? std::optional<std::string>(*target) : std::nullopt;
    // Clearing here means a new scope never sees records left by an earlier one.
    records_.clear();
}

void LogCapture::stop() {
    std::lock_guard lock(mutex_);
    active_ = false;
    target_.reset();
    records_.clear();
}

LogCapture::Scope::Scope(Level up_to) : capture_(instance()) {
    capture_.start(std::nullopt, up_to);
}

LogCapture::Scope::Scope(std::string_view target, Level up_to) : capture_(instance()) {
    capture_.start(target, up_to);
}

LogCapture::Scope::~Scope() { capture_.stop(); }

std::vector<LogRecord> LogCapture::Scope::records() const {
    std::lock_guard lock(capture_.mutex_);
    return capture_.records_;
}

std::vector<LogRecord> LogCapture::Scope::take() {
    std::lock_guard lock(capture_.mutex_);
    // The exchange hands over the records and leaves an empty vector in one step under the lock,
    // so no delivered record is lost between copying and clearing.
    return std::exchange(capture_.records_, {});
}

}  // namespace kestravo_test
