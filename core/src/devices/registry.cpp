/*
 * Builds a registry's devices and groups once from the resolved configuration and answers lookups
 * by id. Devices are created first, so that groups can resolve their member ids against them. Each
 * kind keeps a hash map for lookup and a list of ids in first-seen order for listing.
 */
#include "devices/registry.hpp"

namespace kestravo_core::devices {
namespace {

/// Inserts or replaces; the order lists an id once, where it was first seen.
template <class Map, class Value>
void put(Map& map, std::vector<std::string>& order, const std::string& id, Value value) {
    // A repeated id replaces the earlier value but keeps its first position, so the order never
    // lists an id twice.
    auto [entry, inserted] = map.insert_or_assign(id, std::move(value));
    if (inserted) {
        order.push_back(id);
    }
}

}  // namespace

Registry::Registry(const config::ResolvedConfig& config,
                   asio::io_context::executor_type executor,
                   std::shared_ptr<transport::Connector> connector)
    : connector_(std::move(connector)) {
    for (const config::DeviceConfig& settings : config.devices) {
        put(devices_, device_order_, settings.id, Device::create(settings, executor, connector_));
    }
    for (const config::GroupConfig& group : config.groups) {
        std::vector<std::shared_ptr<Device>> members;
        members.reserve(group.members.size());
        // A member id listed twice pushes the same shared device twice.
        for (const std::string& member : group.members) {
            // Resolution has rejected unknown members; skip one should it slip through.
            if (auto device = devices_.find(member); device != devices_.end()) {
                members.push_back(device->second);
            }
        }
        put(groups_, group_order_, group.id, std::make_shared<Group>(group.id, std::move(members)));
    }
}

// Devices are checked first, so an id used by both a device and a group resolves to the device.
Target Registry::find(std::string_view id) const {
    if (auto device = devices_.find(id); device != devices_.end()) {
        return device->second;
    }
    if (auto group = groups_.find(id); group != groups_.end()) {
        return group->second;
    }
    return std::monostate{};
}

std::vector<std::string> Registry::device_ids() const { return device_order_; }

std::vector<std::string> Registry::group_ids() const { return group_order_; }

std::vector<std::shared_ptr<Device>> Registry::devices() const {
    std::vector<std::shared_ptr<Device>> all;
    all.reserve(device_order_.size());
    for (const std::string& id : device_order_) {
        // `at` finds every id here, because `put` inserts each id into the map before adding it to
        // the order.
        all.push_back(devices_.at(id));
    }
    return all;
}

}  // namespace kestravo_core::devices
