#pragma once

#include <Python.h>

#include <string>

namespace kestravo::python_binding {

/// Creates the `Alarm` type object (new reference), or null with an exception set.
///
/// The module keeps no per-module state, so the type is also kept in a process-wide strong
/// reference for `new_alarm`. The logging bridge lets the module execute only once per
/// process, so there is one `Alarm` type per process; a later call replaces the reference.
PyObject* create_alarm_type();

/// A new `Alarm` instance holding the two texts (new reference), or null with an exception
/// set. The interpreter lock must be held and `create_alarm_type` must have run.
PyObject* new_alarm(std::string&& name, std::string&& level);

}  // namespace kestravo::python_binding
