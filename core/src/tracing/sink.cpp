/*
 * Holds the one process-wide sink and a level ceiling, which `enabled` checks before asking the
 * sink.
 */
#include "tracing/sink.hpp"

#include <atomic>

namespace kestravo_core::tracing {
namespace {

std::atomic<Sink*> g_sink{nullptr};
std::atomic<Level> g_max_level{Level::Error};

}  // namespace

bool install_sink(Sink& sink, Level max_level) noexcept {
    Sink* expected = nullptr;
    // Only the first install succeeds; a later call changes neither the sink nor the level.
    if (!g_sink.compare_exchange_strong(expected, &sink, std::memory_order_acq_rel)) {
        return false;
    }
    g_max_level.store(max_level, std::memory_order_release);
    return true;
}

bool enabled(Level level, std::string_view target) noexcept {
    Sink* sink = g_sink.load(std::memory_order_acquire);
    // The ceiling filters cheaply: with Info as the maximum, a Debug record is rejected without
    // calling `wants`.
    if (sink == nullptr || level > g_max_level.load(std::memory_order_relaxed)) {
        return false;
    }
    return sink->wants(level, target);
}

void deliver(const Callsite& callsite, std::string_view text) noexcept {
    if (Sink* sink = g_sink.load(std::memory_order_acquire)) {
        sink->deliver(callsite, text);
    }
}

}  // namespace kestravo_core::tracing
