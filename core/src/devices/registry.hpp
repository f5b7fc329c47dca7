#pragma once

#include "config/resolved_config.hpp"
#include "devices/device.hpp"
#include "devices/group.hpp"
#include "devices/transport/connector.hpp"

#include <asio/io_context.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace kestravo_core::devices {

/// What a target id names: a device, a group, or nothing (`std::monostate`).
using Target = std::variant<std::monostate, std::shared_ptr<Device>, std::shared_ptr<Group>>;

/// Every configured device and group of one configuration, by id. Built complete and never changed
/// afterwards, so lookups from any number of threads take no lock.
class Registry {
public:
    /// Creates every device (none is connected) and every group from the resolved records;
    /// all devices share `connector` and run their I/O on strands of `executor`.
    Registry(const config::ResolvedConfig& config,
             asio::io_context::executor_type executor,
             std::shared_ptr<transport::Connector> connector);

    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    /// Devices before groups; ids compare byte for byte. Allocates nothing.
    Target find(std::string_view id) const;

    /// Ids in configuration order (the order is not part of the contract).
    std::vector<std::string> device_ids() const;
    std::vector<std::string> group_ids() const;
    /// Every device, in configuration order.
    std::vector<std::shared_ptr<Device>> devices() const;

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept {
            return std::hash<std::string_view>{}(text);
        }
    };
    template <class T>
    using Map = std::unordered_map<std::string, std::shared_ptr<T>, Hash, std::equal_to<>>;

    Map<Device> devices_;
    Map<Group> groups_;
    std::shared_ptr<transport::Connector> connector_;
    std::vector<std::string> device_order_;
    std::vector<std::string> group_order_;
};

}  // namespace kestravo_core::devices
