#pragma once

#include <Python.h>

#include <string>
#include <string_view>

/// Turning error texts into Python exceptions. Each function sets the exception and returns
/// null, so callers can `return raise_...(...)`.
namespace kestravo::python_binding {

/// `text` as valid UTF-8: each byte that is not part of a valid UTF-8 sequence is written as
/// \xNN (lower-case hex), as replies' bytes are shown. Messages quote caller input and
/// readers' tokens, which may stop in the middle of a character.
std::string valid_utf8(std::string_view text);

/// A new `str` of `text` (invalid bytes escaped as `valid_utf8` does), or null with an
/// exception set.
PyObject* text_to_str(std::string_view text);

/// Raises `type` with `text` as its message. Messages may quote caller input, NULs included.
PyObject* raise_with_text(PyObject* type, std::string_view text);

/// A new exception object of `type` with `text` as its message (new reference), not raised
/// yet, so that notes and attributes can be added first; null with an exception set.
PyObject* new_exception(PyObject* type, std::string_view text);

/// Raises `exception` (borrowed) as it is. Always returns null.
PyObject* raise_object(PyObject* exception);

inline PyObject* raise_runtime_error(std::string_view text) {
    return raise_with_text(PyExc_RuntimeError, text);
}

/// Creates the exception type for broken internal invariants, `kestravo.InternalError`,
/// once per process, at module execution. Returns -1 with an exception set if it cannot.
int create_internal_error_type();

/// Raises the exception for a broken internal invariant. Its type derives directly from
/// `BaseException`, so ordinary `except Exception` handlers do not swallow it.
PyObject* raise_internal_error(std::string_view text);

/// Raises the Python form of the C++ exception being handled (call only inside a `catch`):
/// `MemoryError` for `std::bad_alloc`, `kestravo.InternalError` for anything else.
PyObject* raise_from_current_exception() noexcept;

}  // namespace kestravo::python_binding
