#pragma once

#include <Python.h>

namespace kestravo::python_binding {

/// Registers `close_session_at_exit(weakref.ref(session))` with `atexit`, so a session that is
/// still open when the interpreter exits is closed before finalisation. Returns 0, or -1 with
/// the exception that `weakref` or `atexit` raised.
int register_exit_hook(PyObject* session);

}  // namespace kestravo::python_binding
