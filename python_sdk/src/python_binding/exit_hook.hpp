#pragma once

#include <Python.h>

namespace kestravo::python_binding {

struct SessionCore;

/// Registers `close_session_at_exit(weakref.ref(session))` with `atexit`, so a session that is
/// still open when the interpreter exits is closed before finalisation, and keeps the hook in
/// the session. Returns 0, or -1 with the exception that `weakref` or `atexit` raised.
int register_exit_hook(PyObject* session);

/// Takes the session's registration back once it has nothing left to close, so a program that
/// builds a session per lecture does not grow the `atexit` list all day. Not from within the
/// hook itself: `atexit` is then running its list, and the interpreter is exiting anyway. Any
/// exception in flight is kept; one raised here is dropped. Needs the interpreter lock.
void unregister_exit_hook(SessionCore& session) noexcept;

}  // namespace kestravo::python_binding
