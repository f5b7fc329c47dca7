#pragma once

#include "protocol/reply_value.hpp"

#include <Python.h>

namespace kestravo::python_binding {

/// Converts a reply into its Python value, consuming it: `Port` and `Integer` become `int`,
/// `Flag` a `bool`, `Alarms` a `list` of new `Alarm` objects in reply order, and every other
/// member the `str` of its text form. Returns a new reference, or null with an exception set
/// (only when the interpreter itself fails, e.g. out of memory). The interpreter lock must be
/// held.
PyObject* to_python(kestravo_core::protocol::ReplyValue&& value);

}  // namespace kestravo::python_binding
