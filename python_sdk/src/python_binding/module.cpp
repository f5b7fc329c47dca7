/*
 * Builds the `kestravo` extension module through multi-phase initialisation: `PyInit_kestravo`
 * hands back the definition, and the interpreter then runs the single execution slot on the new
 * module. That slot wraps `exec_module` so that no C++ exception crosses into the interpreter.
 * `exec_module` runs its steps in a fixed order: the test hook, the logging bridge, the internal
 * error type, libssh2, the `Sis` and `Alarm` types, the host key warning and `__version__`. The
 * first step that fails returns -1, and the steps after it do not run.
 */
#include "devices/transport/ssh/library.hpp"
#include "python_binding/alarm.hpp"
#include "python_binding/edge_barrier.hpp"
#include "python_binding/host_key_warning.hpp"
#include "python_binding/logging_bridge.hpp"
#include "python_binding/sis.hpp"

#include <Python.h>

namespace kestravo::python_binding {
namespace {

int exec_module(PyObject* module) {
    edge::read_test_hook();
    // A second execution of the module fails here, because the bridge refuses to install twice,
    // before anything else is created.
    if (install_logging_bridge() < 0) {
        return -1;
    }
    // Made now, not on first use: raising it later must never fail for want of the type.
    if (create_internal_error_type() < 0) {
        return -1;
    }
    if (!kestravo_core::devices::transport::ssh::initialize_library()) {
        PyErr_SetString(PyExc_ImportError, "libssh2 could not be initialised");
        return -1;
    }
    PyObject* sis = create_sis_type();
    // `PyModule_AddObject` takes the reference only on success, so on failure the type is released
    // here; when creation itself gave null, `Py_XDECREF` does nothing.
    if (sis == nullptr || PyModule_AddObject(module, "Sis", sis) < 0) {
        Py_XDECREF(sis);
        return -1;
    }
    PyObject* alarm = create_alarm_type();
    if (alarm == nullptr || PyModule_AddObject(module, "Alarm", alarm) < 0) {
        Py_XDECREF(alarm);
        return -1;
    }
    if (add_host_key_warning(module) < 0) {
        return -1;
    }
    // The package's version, as the wheel's metadata has it: the build passes it in.
    return PyModule_AddStringConstant(module, "__version__", KESTRAVO_VERSION);
}

// Being noexcept, this gives the interpreter -1 for any C++ exception thrown while the module
// executes.
int guarded_exec_module(PyObject* module) noexcept {
    try {
        return exec_module(module);
    } catch (...) {
        edge::escape();
        return -1;
    }
}

PyModuleDef_Slot k_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(guarded_exec_module)},
    {0, nullptr},
};

// An `m_size` of 0 and no method table: the module keeps no per-module state, and its contents
// come only from the execution slot.
PyModuleDef k_module = {
    PyModuleDef_HEAD_INIT,
    "kestravo",
    "The `kestravo` Python extension module.",
    0,
    nullptr,
    k_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace kestravo::python_binding

// Exported with default visibility so the import machinery can find the init function by its name.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit_kestravo() {
    return PyModuleDef_Init(&kestravo::python_binding::k_module);
}
