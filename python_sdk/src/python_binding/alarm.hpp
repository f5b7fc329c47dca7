#pragma once

#include <Python.h>

namespace kestravo::python_binding {

/// Creates the `Alarm` type object (new reference), or null with an exception set.
PyObject* create_alarm_type();

}  // namespace kestravo::python_binding
