#pragma once

#include "config/config_error.hpp"
#include "config/raw_config.hpp"
#include "config/resolved_config.hpp"

#include <expected>
#include <string>

namespace kestravo_core::config {

/// Decides every device setting (device, else defaults, else built-in), canonicalises the
/// disabled fields and checks ids and group members. Device and group ids share one
/// namespace. Stops at the first error: devices before groups, records in order.
///
/// Relative `known_hosts` and `password_file` paths are taken from the folder `relative_to`
/// (a configuration file's own folder), or, when it is empty, from the working directory.
std::expected<ResolvedConfig, ConfigError> resolve_config(RawConfig raw,
                                                          const std::string& relative_to = {});

}  // namespace kestravo_core::config
