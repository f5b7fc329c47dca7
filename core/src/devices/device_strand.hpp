#pragma once

#include "tracing/device_scope.hpp"

#include <asio/execution.hpp>
#include <asio/io_context.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>
#include <asio/require.hpp>
#include <asio/strand.hpp>

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace kestravo_core::devices {

/// A device's strand that names the device for every handler it runs: whatever a coroutine of
/// the device logs (its dial, its exchanges, its keepalive) carries the device's id, on
/// whichever worker thread it resumes. A plain executor adapter: queries pass through, and
/// `require`/`prefer` give the same adapter over the adapted executor.
template <class Inner>
class DeviceExecutor {
public:
    DeviceExecutor(Inner inner, std::shared_ptr<const std::string> device)
        : inner_(std::move(inner)), device_(std::move(device)) {}

    template <class Function>
    void execute(Function&& function) const {
        inner_.execute([device = device_, function = std::forward<Function>(function)]() mutable {
            const tracing::DeviceScope scope(*device);
            std::move(function)();
        });
    }

    template <class Property>
    auto query(const Property& property) const
        -> decltype(asio::query(std::declval<const Inner&>(), property)) {
        return asio::query(inner_, property);
    }

    template <class Property>
    auto require(const Property& property) const -> DeviceExecutor<
        std::decay_t<decltype(asio::require(std::declval<const Inner&>(), property))>> {
        return {asio::require(inner_, property), device_};
    }

    template <class Property>
    auto prefer(const Property& property) const -> DeviceExecutor<
        std::decay_t<decltype(asio::prefer(std::declval<const Inner&>(), property))>> {
        return {asio::prefer(inner_, property), device_};
    }

    const Inner& inner() const noexcept { return inner_; }
    const std::string& device() const noexcept { return *device_; }

    friend bool operator==(const DeviceExecutor& a, const DeviceExecutor& b) noexcept {
        return a.inner_ == b.inner_ && a.device_ == b.device_;
    }
    friend bool operator!=(const DeviceExecutor& a, const DeviceExecutor& b) noexcept {
        return !(a == b);
    }

private:
    Inner inner_;
    std::shared_ptr<const std::string> device_;
};

/// A strand of the io_context itself, not of a type-erased executor: wrapping an erased
/// executor again costs heap allocations on every hop of every exchange.
using DeviceStrand = DeviceExecutor<asio::strand<asio::io_context::executor_type>>;

}  // namespace kestravo_core::devices
