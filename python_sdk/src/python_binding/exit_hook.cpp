#include "python_binding/exit_hook.hpp"

#include "python_binding/argument_binder.hpp"
#include "python_binding/edge_barrier.hpp"
#include "python_binding/py_ref.hpp"
#include "python_binding/sis_object.hpp"

#include <utility>

namespace kestravo::python_binding {
namespace {

/// Set while this thread runs an exit hook's `close`.
thread_local bool t_in_exit_hook = false;

constexpr const char* k_parameters[] = {"session_ref"};
constexpr Signature k_signature{"close_session_at_exit", k_parameters, false};

PyObject* close_session_at_exit(PyObject*,
                                PyObject* const* args,
                                Py_ssize_t nargs,
                                PyObject* kwnames) {
    PyObject* bound[1];
    if (!bind_arguments(k_signature, args, nargs, kwnames, bound)) {
        return nullptr;
    }
    PyRef session = PyRef::steal(PyObject_CallNoArgs(bound[0]));
    if (!session) {
        return nullptr;
    }
    if (session.get() == Py_None) {
        Py_RETURN_NONE;
    }
    PyRef close = PyRef::steal(PyObject_GetAttrString(session.get(), "close"));
    if (!close) {
        return nullptr;
    }
    t_in_exit_hook = true;
    PyRef result = PyRef::steal(PyObject_CallNoArgs(close.get()));
    t_in_exit_hook = false;
    if (!result) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyMethodDef k_close_session_at_exit = {
    "close_session_at_exit",
    reinterpret_cast<PyCFunction>(
        reinterpret_cast<void (*)()>(&guarded<close_session_at_exit, "close_session_at_exit">)),
    METH_FASTCALL | METH_KEYWORDS,
    "close_session_at_exit(session_ref)\n--\n\n"
    "The `atexit` callback registered for every session.\n\n"
    "Dereferences the weak reference and, if the session is still alive, closes\n"
    "it. Does nothing once the session has been garbage-collected, or when it was\n"
    "already closed, since `close` is idempotent.",
};

}  // namespace

int register_exit_hook(PyObject* session) {
    PyRef weakref = PyRef::steal(PyImport_ImportModule("weakref"));
    if (!weakref) {
        return -1;
    }
    PyRef reference = PyRef::steal(PyObject_CallMethod(weakref.get(), "ref", "O", session));
    if (!reference) {
        return -1;
    }
    // A fresh function object per session, with no module: it is not part of `kestravo`. Its
    // bound object is the session's weak reference (the function ignores it) because built-in
    // functions of one definition compare equal when their bound objects are the same, and
    // `atexit.unregister` removes every registration equal to the one it is given: with none,
    // taking back one session's hook would take back every session's.
    PyRef hook =
        PyRef::steal(PyCFunction_NewEx(&k_close_session_at_exit, reference.get(), nullptr));
    if (!hook) {
        return -1;
    }
    PyRef atexit = PyRef::steal(PyImport_ImportModule("atexit"));
    if (!atexit) {
        return -1;
    }
    PyRef registered = PyRef::steal(
        PyObject_CallMethod(atexit.get(), "register", "OO", hook.get(), reference.get()));
    if (!registered) {
        return -1;
    }
    // Kept so that closing the session can take back this registration, and only this one.
    session_of(session).exit_hook = hook.release();
    return 0;
}

void unregister_exit_hook(SessionCore& session) noexcept {
    PyObject* hook = std::exchange(session.exit_hook, nullptr);
    if (hook == nullptr) {
        return;
    }
    if (!t_in_exit_hook) {
        PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
        PyErr_Fetch(&type, &value, &traceback);
        if (PyRef atexit = PyRef::steal(PyImport_ImportModule("atexit"))) {
            PyRef::steal(PyObject_CallMethod(atexit.get(), "unregister", "O", hook));
        }
        // Late in finalisation `atexit` may be gone; the registration then goes with it.
        PyErr_Clear();
        PyErr_Restore(type, value, traceback);
    }
    Py_DECREF(hook);
}

}  // namespace kestravo::python_binding
