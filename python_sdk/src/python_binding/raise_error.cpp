#include "python_binding/raise_error.hpp"

namespace kestravo::python_binding {

PyObject* raise_with_text(PyObject* type, std::string_view text) {
    PyObject* message =
        PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    if (message != nullptr) {
        PyErr_SetObject(type, message);
        Py_DECREF(message);
    }
    return nullptr;
}

PyObject* raise_internal_error(std::string_view text) {
    // Created on first use and kept for the process's life; deliberately not a module
    // attribute: callers are not meant to catch it.
    static PyObject* type = PyErr_NewExceptionWithDoc(
        "kestravo.InternalError",
        "A broken internal invariant of kestravo. Not an `Exception`: do not catch it.",
        PyExc_BaseException, nullptr);
    if (type == nullptr) {
        return nullptr;
    }
    return raise_with_text(type, text);
}

}  // namespace kestravo::python_binding
