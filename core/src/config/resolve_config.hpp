#pragma once

#include "config/config_error.hpp"
#include "config/raw_config.hpp"
#include "config/resolved_config.hpp"

#include <expected>

namespace kestravo_core::config {

/// Decides every device setting (device, else defaults, else built-in), canonicalises the
/// disabled fields and checks ids and group members. Device and group ids share one
/// namespace. Stops at the first error: devices before groups, records in order.
std::expected<ResolvedConfig, ConfigError> resolve_config(RawConfig raw);

}  // namespace kestravo_core::config
