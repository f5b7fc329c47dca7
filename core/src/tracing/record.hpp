#pragma once

#include "tracing/fields.hpp"
#include "tracing/sink.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace kestravo_core::tracing {

/// Handle of an opened span. A span emits one record when it is opened; entering and leaving
/// it would only produce TRACE records, which never leave the process, so the handle carries
/// no more than an identity (0 when the span was not recorded).
class Span {
public:
    Span() = default;
    explicit Span(std::uint64_t id) : id_(id) {}
    Span(const Span&) = default;
    Span& operator=(const Span&) = default;
    // Closing records nothing Python could see. The destructor is user-provided so that a
    // span held only for its scope does not count as an unused variable.
    ~Span() {}  // NOLINT(modernize-use-equals-default)
    bool recorded() const { return id_ != 0; }
    std::uint64_t id() const { return id_; }

private:
    std::uint64_t id_ = 0;
};

std::uint64_t next_span_id() noexcept;

/// Renders "message name=value ..." and hands it to the sink. Logging must never make the
/// caller fail, so a record that cannot be built (out of memory) is dropped.
template <class... Fields>
void emit_event(const Callsite& callsite,
                std::string_view message,
                const Fields&... fields) noexcept {
    try {
        std::string text(message);
        (fields.append_to(text), ...);
        deliver(callsite, text);
    } catch (...) {
    }
}

/// Renders "name; name=value ..." and hands it to the sink; see `emit_event`.
template <class... Fields>
Span open_span(const Callsite& callsite, std::string_view name, const Fields&... fields) noexcept {
    try {
        std::string text(name);
        text += ';';
        (fields.append_to(text), ...);
        deliver(callsite, text);
    } catch (...) {
    }
    return Span(next_span_id());
}

}  // namespace kestravo_core::tracing

/// Emits an event. The fields are neither built nor rendered unless the record is wanted.
#define KESTRAVO_EVENT(LEVEL, TARGET, MESSAGE, ...)                                        \
    do {                                                                                   \
        if (::kestravo_core::tracing::enabled((LEVEL), (TARGET))) {                        \
            ::kestravo_core::tracing::emit_event(                                          \
                ::kestravo_core::tracing::Callsite{(LEVEL), (TARGET), __FILE__, __LINE__}, \
                (MESSAGE)__VA_OPT__(, ) __VA_ARGS__);                                      \
        }                                                                                  \
    } while (0)

/// Opens a span and evaluates to its handle; nothing is built when the span is not wanted.
#define KESTRAVO_SPAN(LEVEL, TARGET, NAME, ...)                                           \
    (::kestravo_core::tracing::enabled((LEVEL), (TARGET))                                 \
         ? ::kestravo_core::tracing::open_span(                                           \
               ::kestravo_core::tracing::Callsite{(LEVEL), (TARGET), __FILE__, __LINE__}, \
               (NAME)__VA_OPT__(, ) __VA_ARGS__)                                          \
         : ::kestravo_core::tracing::Span{})
