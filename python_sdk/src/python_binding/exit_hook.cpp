#include "python_binding/exit_hook.hpp"

#include "python_binding/argument_binder.hpp"
#include "python_binding/edge_barrier.hpp"
#include "python_binding/py_ref.hpp"

namespace kestravo::python_binding {
namespace {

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
    PyRef result = PyRef::steal(PyObject_CallNoArgs(close.get()));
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
    // A fresh function object per session, with no module: it is not part of `kestravo`.
    PyRef hook = PyRef::steal(PyCFunction_NewEx(&k_close_session_at_exit, nullptr, nullptr));
    if (!hook) {
        return -1;
    }
    PyRef atexit = PyRef::steal(PyImport_ImportModule("atexit"));
    if (!atexit) {
        return -1;
    }
    PyRef registered = PyRef::steal(
        PyObject_CallMethod(atexit.get(), "register", "OO", hook.get(), reference.get()));
    return registered ? 0 : -1;
}

}  // namespace kestravo::python_binding
