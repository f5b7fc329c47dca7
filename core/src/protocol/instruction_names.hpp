#pragma once

// The names callers may write for each instruction family, and the nearest ones to a name that
// none accepts: what an unknown-name error offers as "did you mean ...".

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestravo_core::protocol {

/// The three calls that take an instruction name.
enum class NameFamily : std::uint8_t { Read, Command, Register };

/// A canonical name as callers usually write it: "RUNNING_STATE" as "running_state".
std::string written_form(std::string_view canonical);

/// Every name the family accepts, canonical names and aliases, in catalogue order and in the
/// lower-case form callers usually write ("running_state", "stream_name_1", "start").
std::vector<std::string> accepted_names(NameFamily family);

/// Up to `limit` accepted names of the family closest to `written`, closest first: those within
/// a few edits (a third of the name's length, at least two), then those that contain what was
/// written. Compared as lookups compare (case-insensitive, "-" as "_").
std::vector<std::string> closest_names(NameFamily family,
                                       std::string_view written,
                                       std::size_t limit = 3);

/// The first family, other than `except`, that accepts `name`: a command asked of `query`,
/// a register read with `command` ...
std::optional<NameFamily> other_family_accepting(std::string_view name, NameFamily except);

}  // namespace kestravo_core::protocol
