#pragma once

#include <string_view>

namespace kestravo_core::tracing {

/// Names the device whose work the current thread is doing, for as long as it lives, so that
/// every record emitted meanwhile can say which device it concerns (the Python bridge puts the
/// id on the record as `device_id`). Setting it costs two thread-local writes; nothing reads it
/// unless a record is delivered. Scopes nest; the id must outlive the scope.
class DeviceScope {
public:
    explicit DeviceScope(std::string_view device) noexcept : outer_(t_current) {
        t_current = device;
    }
    ~DeviceScope() { t_current = outer_; }
    DeviceScope(const DeviceScope&) = delete;
    DeviceScope& operator=(const DeviceScope&) = delete;

    /// The innermost scope's device on this thread; empty outside every scope.
    static std::string_view current() noexcept { return t_current; }

private:
    static inline thread_local std::string_view t_current;
    std::string_view outer_;
};

}  // namespace kestravo_core::tracing
