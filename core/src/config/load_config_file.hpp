#pragma once

#include "config/config_error.hpp"
#include "config/resolved_config.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace kestravo_core::config {

/// Reads the whole file as UTF-8, picks the reader by the path's extension (toml, json,
/// yaml, yml; case-sensitive) and resolves the result. The file is read before its name is
/// looked at, so a missing file always reports the read failure.
std::expected<ResolvedConfig, ConfigError> load_config_file(const std::string& path);

/// The text after the last "." of the path's final component; empty when there is none, when
/// the only "." starts the name, or when it is not valid UTF-8.
std::string path_extension(std::string_view path);

}  // namespace kestravo_core::config
