#pragma once

#include "tracing/level.hpp"

#include <string_view>

namespace kestravo_core::tracing {

/// Where a record comes from: level, target and the C++ source that emitted it.
struct Callsite {
    Level level;
    std::string_view target;
    const char* file;
    unsigned line;
};

/// The process-wide receiver of every record. `wants` is asked before anything is formatted,
/// so it must be cheap and must not take the interpreter lock when the answer is cached.
class Sink {
public:
    virtual ~Sink() = default;
    virtual bool wants(Level level, std::string_view target) noexcept = 0;
    virtual void deliver(const Callsite& callsite, std::string_view text) noexcept = 0;
};

/// Installs the sink for the life of the process. Returns false if one is already installed.
/// The sink must outlive every thread that may log.
bool install_sink(Sink& sink, Level max_level) noexcept;

/// Whether a record at this level and target would reach the sink.
bool enabled(Level level, std::string_view target) noexcept;

/// Hands a rendered record to the sink, if one is installed.
void deliver(const Callsite& callsite, std::string_view text) noexcept;

}  // namespace kestravo_core::tracing
