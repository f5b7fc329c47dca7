#include "python_binding/edge_barrier.hpp"

#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>

namespace kestravo::python_binding::edge {

const char* g_injected_entry = nullptr;

namespace {
std::string g_hook;  // owns the text g_injected_entry points into
}

void read_test_hook() {
    const char* value = std::getenv("KESTRAVO_TEST_FAIL_ALLOC");
    if (value == nullptr || *value == '\0') {
        g_injected_entry = nullptr;
        return;
    }
    g_hook = value;
    g_injected_entry = g_hook.c_str();
}

void inject_failure(std::string_view entry) {
    std::string_view hook(g_injected_entry);
    std::string_view mode;
    if (auto colon = hook.find(':'); colon != std::string_view::npos) {
        mode = hook.substr(colon + 1);
        hook = hook.substr(0, colon);
    }
    if (hook != entry) {
        return;
    }
    if (mode == "internal") {
        throw std::runtime_error("injected failure in " + std::string(entry));
    }
    if (mode == "released") {
        PyEval_SaveThread();  // as a blocking wait does; the barrier must take the lock back
    }
    throw std::bad_alloc();
}

PyObject* escape() noexcept {
    // Code that releases the interpreter lock restores it on unwinding (`ReleasedGil`), but
    // if a failure escaped a region released by hand, this thread's state is detached now:
    // `PyGILState_Ensure` re-attaches it. Holding the lock already, it only counts a nesting
    // level, which is given back at once.
    PyGILState_STATE state = PyGILState_Ensure();
    if (state == PyGILState_LOCKED) {
        PyGILState_Release(state);
    }
    return raise_from_current_exception();
}

void escape_unraisable(PyObject* object) noexcept {
    escape();
    PyErr_WriteUnraisable(object);
}

}  // namespace kestravo::python_binding::edge
