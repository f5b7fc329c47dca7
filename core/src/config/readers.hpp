#pragma once

#include "config/raw_config.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace kestravo_core::config {

// Each reader takes one whole document and fills `RawConfig` under the schema. The error is
// the reader's complete text: the schema or syntax message followed by its position, as in
// "invalid type: string \"true\", expected a boolean at line 3 column 9".

/// One TOML 1.0 document; its root table is the configuration.
std::expected<RawConfig, std::string> read_toml(std::string_view text);

/// One JSON value, an object, with nothing but white space after it.
std::expected<RawConfig, std::string> read_json(std::string_view text);

/// One YAML document (an empty stream is an empty configuration); a second document is an
/// error. Plain scalars are typed by the YAML 1.2 core schema; quoted ones are strings.
std::expected<RawConfig, std::string> read_yaml(std::string_view text);

}  // namespace kestravo_core::config
