#pragma once

#include <string>

namespace kestravo_core::protocol {

/// The reference page of every name callers may use (docs/names.md): each query field,
/// recorder command and register with its aliases, the Python type of its reply and a line on
/// what it means, and the setting names `disabled_fields` also accepts. Built from the
/// catalogue itself, so that the page cannot drift from it (a test compares the two).
std::string names_reference_markdown();

}  // namespace kestravo_core::protocol
