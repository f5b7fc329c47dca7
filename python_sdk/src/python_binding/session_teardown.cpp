#include "python_binding/argument_binder.hpp"
#include "python_binding/exit_hook.hpp"
#include "python_binding/raise_error.hpp"
#include "python_binding/released_gil.hpp"
#include "python_binding/sis_object.hpp"
#include "util/platform/release_free_heap.hpp"

namespace kestravo::python_binding {
namespace {

/// `close` steps: exclusive access, take every part out at once, tear down unlocked.
bool close_session(PyObject* self) {
    SessionCore& session = session_of(self);
    if (!session.access.try_exclusive()) {
        raise_runtime_error("Already borrowed");
        return false;
    }
    Kestravo parts = std::move(session.parts);
    tear_down_released(parts);
    unregister_exit_hook(session);
    session.access.release_exclusive();
    return true;
}

}  // namespace

void tear_down_released(Kestravo& parts) {
    ReleasedGil released;
    parts.tear_down(k_close_limit);
    // The session's worker threads are gone, but what they freed stays cached in their
    // allocator arenas, and the next session's threads may use other arenas: a program that
    // opens a session per lecture would grow all day. Hand the free pages of every arena
    // back to the system once per teardown (milliseconds, no interpreter lock held).
    kestravo_core::util::platform::release_free_heap();
}

PyObject* sis_close(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr Signature signature{"Sis.close", {}, true};
    if (!bind_arguments(signature, args, nargs, kwnames, {}) || !close_session(self)) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* sis_enter(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr Signature signature{"Sis.__enter__", {}, true};
    if (!bind_arguments(signature, args, nargs, kwnames, {})) {
        return nullptr;
    }
    return Py_NewRef(self);
}

PyObject* sis_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr const char* parameters[] = {"_exc_type", "_exc_value", "_traceback"};
    static constexpr Signature signature{"Sis.__exit__", parameters, true};
    PyObject* bound[3];
    if (!bind_arguments(signature, args, nargs, kwnames, bound) || !close_session(self)) {
        return nullptr;
    }
    Py_RETURN_FALSE;
}

void sis_dealloc(PyObject* self) {
    auto* object = reinterpret_cast<SisObject*>(self);
    PyTypeObject* type = Py_TYPE(self);
    if (object->weakreflist != nullptr) {
        PyObject_ClearWeakRefs(self);
    }
    if (SessionCore* session = object->session) {
        object->session = nullptr;
        // Same order and bound as `close`, without the interpreter lock, so a worker that
        // needs the lock to log can always finish.
        Kestravo& parts = session->parts;
        if (parts.sis_keepalive || parts.registry || parts.runtime) {
            tear_down_released(parts);
        }
        unregister_exit_hook(*session);
        delete session;
    }
    auto free = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free(self);
    Py_DECREF(type);
}

}  // namespace kestravo::python_binding
