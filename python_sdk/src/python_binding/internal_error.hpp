#pragma once

#include <Python.h>

#include <string_view>

namespace kestravo::python_binding {

/// Raises the exception for a broken internal invariant. Its type derives directly from
/// `BaseException`, so ordinary `except Exception` handlers do not swallow it. Returns null.
PyObject* raise_internal_error(std::string_view text);

}  // namespace kestravo::python_binding
