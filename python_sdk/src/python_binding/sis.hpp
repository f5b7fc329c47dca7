#pragma once

#include <Python.h>

namespace kestravo::python_binding {

/// Creates the `Sis` type object (new reference), or null with an exception set.
PyObject* create_sis_type();

}  // namespace kestravo::python_binding
