#pragma once

#include "config/resolved_config.hpp"
#include "devices/device.hpp"
#include "devices/fakes/fake_connector.hpp"
#include "devices/fakes/test_instructions.hpp"
#include "devices/fakes/test_runtime.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <utility>

namespace kestravo_core::testing {

/// A runtime and a fake connector; devices made here dial through the connector. The runtime
/// is declared first, so it outlives everything a test adds.
class DeviceFixture : public ::testing::Test {
protected:
    std::shared_ptr<devices::Device> create_device(config::DeviceConfig settings) {
        return devices::Device::create(std::move(settings), runtime.executor(), connector);
    }

    TestRuntime runtime;
    std::shared_ptr<FakeConnector> connector = FakeConnector::make();
};

}  // namespace kestravo_core::testing
