#pragma once

#include "config/raw_config.hpp"
#include "config/value.hpp"

#include <string>

namespace kestravo_core::config {

/// Fills `RawConfig` from any source's root value, checking shape only: keys, types, ranges,
/// required keys. Stops at the first problem; every schema message comes from here.
Decoded<RawConfig> decode_raw_config(const Value& root);

/// How a found value is named in "invalid type" and "invalid value" messages:
/// string "true", integer `70000`, floating point `2.5`, boolean `true`, sequence, map,
/// unit value.
Decoded<std::string> describe_value(const Value& value);

/// Writes a floating point number the way the messages show it: shortest round-trip digits,
/// never an exponent, and always with a decimal point when finite ("2.0", "0.0001").
std::string float_text(double value);

}  // namespace kestravo_core::config
