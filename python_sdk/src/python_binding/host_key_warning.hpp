#pragma once

#include "config/resolved_config.hpp"

#include <Python.h>

namespace kestravo::python_binding {

/// Creates `kestravo.UncheckedHostKeyWarning` once per process and adds it to `module`.
/// Returns -1 with an exception set if it cannot.
int add_host_key_warning(PyObject* module);

/// Warns, with that category, when some device of `config` has no `known_hosts`: its password
/// goes to whatever answers at its address. Returns -1 when a warnings filter turned the
/// warning into an exception, which is then set.
int warn_unchecked_host_keys(const kestravo_core::config::ResolvedConfig& config);

}  // namespace kestravo::python_binding
