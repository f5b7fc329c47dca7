#pragma once

#include "python_binding/access_flag.hpp"
#include "python_binding/session_state.hpp"

#include <Python.h>

#include <chrono>
#include <type_traits>

/// The `Sis` object's layout and what its methods share. The methods live in one file per
/// concern: construction, calls, teardown; sis.cpp assembles the type.
namespace kestravo::python_binding {

/// How long `close` (and destruction) waits for the runtime's workers.
inline constexpr std::chrono::seconds k_close_limit{5};

struct SessionCore {
    Kestravo parts;
    AccessFlag access;
    /// The `atexit` callback registered for this session (a strong reference), until the
    /// session is closed or collected and the registration is taken back.
    PyObject* exit_hook = nullptr;
};

struct SisObject {
    PyObject_HEAD PyObject* weakreflist;
    SessionCore* session;
};
static_assert(std::is_standard_layout_v<SisObject>);

inline SessionCore& session_of(PyObject* self) {
    return *reinterpret_cast<SisObject*>(self)->session;
}

/// Shared access for the length of one call; refused at once while `close` runs.
class SharedAccess {
public:
    explicit SharedAccess(SessionCore& session)
        : session_(session), held_(session.access.try_share()) {}
    ~SharedAccess() {
        if (held_) {
            session_.access.release_shared();
        }
    }
    SharedAccess(const SharedAccess&) = delete;
    SharedAccess& operator=(const SharedAccess&) = delete;
    bool held() const { return held_; }

private:
    SessionCore& session_;
    bool held_;
};

/// The `Sis` type object, for the static constructors (which receive no class).
PyTypeObject* sis_type();

/// Tears parts down without the interpreter lock, so workers that log can finish.
void tear_down_released(Kestravo& parts);

// The methods, all METH_FASTCALL | METH_KEYWORDS.
PyObject* sis_from_file(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* sis_from_toml(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* sis_from_config(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* sis_ids(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* sis_groups(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* sis_members(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* sis_query(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* sis_command(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* sis_register(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* sis_close(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* sis_enter(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* sis_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
void sis_dealloc(PyObject* self);

}  // namespace kestravo::python_binding
