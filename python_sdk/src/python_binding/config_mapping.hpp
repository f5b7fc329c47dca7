#pragma once

#include "config/resolved_config.hpp"

#include <Python.h>

#include <expected>
#include <string>

namespace kestravo::python_binding {

/// Reads a configuration from an already parsed Python object shaped like the file (a
/// mapping with a `defaults` table and a `device` list) and resolves it.
///
/// Tables are `dict`s, other `collections.abc.Mapping`s with `str` keys, or dataclass
/// instances; lists are `list`, `tuple`, `set` or `frozenset`; `None` is an absent value; the
/// `eager` key takes the truth value of any other object. The error is the message to raise
/// as `ValueError`: a schema message, a Python-shape message, the text of an exception the
/// object raised while it was walked, or a resolution error. The GIL must be held; no Python
/// exception is left set.
std::expected<kestravo_core::config::ResolvedConfig, std::string> load_config_mapping(
    PyObject* config);

}  // namespace kestravo::python_binding
