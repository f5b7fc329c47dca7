#pragma once

#include <Python.h>

#include <string_view>

/// Turning error texts into Python exceptions. Each function sets the exception and returns
/// null, so callers can `return raise_...(...)`.
namespace kestravo::python_binding {

/// Raises `type` with `text` as its message. Messages may quote caller input, NULs included.
PyObject* raise_with_text(PyObject* type, std::string_view text);

inline PyObject* raise_runtime_error(std::string_view text) {
    return raise_with_text(PyExc_RuntimeError, text);
}

/// Raises the exception for a broken internal invariant. Its type derives directly from
/// `BaseException`, so ordinary `except Exception` handlers do not swallow it.
PyObject* raise_internal_error(std::string_view text);

}  // namespace kestravo::python_binding
