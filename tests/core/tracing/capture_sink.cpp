/*
 * Implements CaptureSink, a process-wide sink installed once, and Capture, the scope that turns it
 * on by storing a level in up_to_ and off by storing 0. wants reads that level without locking.
 * deliver, stop and take touch the records only under the mutex.
 */
#include "tracing/capture_sink.hpp"

#include <utility>

namespace kestravo_test {

using kestravo_core::tracing::Level;

CaptureSink* CaptureSink::instance() {
    static CaptureSink* sink = [] {
        auto* created = new CaptureSink();  // lives as long as the process, like the sink slot
        // When another sink holds the slot, the new sink is deleted and instance stays null for
        // the whole process; CapturingTest then skips.
        if (!kestravo_core::tracing::install_sink(*created, Level::Debug)) {
            delete created;
            return static_cast<CaptureSink*>(nullptr);
        }
        return created;
    }();
    return sink;
}

bool CaptureSink::wants(Level level, std::string_view) noexcept {
    if (level > Level::Debug) {
        asked_above_ceiling_.fetch_add(1);
    }
    // A relaxed load is enough here: only the level's value is read, and the records themselves
    // are guarded by mutex_ in deliver.
    return static_cast<int>(level) <= up_to_.load(std::memory_order_relaxed);
}

void CaptureSink::deliver(const kestravo_core::tracing::Callsite& callsite,
                          std::string_view text) noexcept {
    std::lock_guard lock(mutex_);
    records_.push_back({callsite.level, std::string(callsite.target), callsite.file,
                        callsite.line, std::string(text)});
}

void CaptureSink::start(Level up_to) {
    std::lock_guard lock(mutex_);
    records_.clear();
    up_to_.store(static_cast<int>(up_to));
}

std::vector<CapturedRecord> CaptureSink::stop() {
    std::lock_guard lock(mutex_);
    // Resets up_to_ and swaps the records out under one lock, so a record arriving afterwards is
    // not mixed into what is returned.
    up_to_.store(0);
    return std::exchange(records_, {});
}

Capture::Capture(Level up_to) : sink_(*CaptureSink::instance()) { sink_.start(up_to); }

Capture::~Capture() { sink_.stop(); }

std::vector<CapturedRecord> Capture::take() {
    std::lock_guard lock(sink_.mutex_);
    return std::exchange(sink_.records_, {});
}

}  // namespace kestravo_test
