#include "config/load_config_file.hpp"
#include "devices/transport/ssh/ssh_connector.hpp"
#include "python_binding/argument_binder.hpp"
#include "python_binding/config_mapping.hpp"
#include "python_binding/exit_hook.hpp"
#include "python_binding/host_key_warning.hpp"
#include "python_binding/py_ref.hpp"
#include "python_binding/raise_error.hpp"
#include "python_binding/sis_object.hpp"

#include <memory>
#include <string>

namespace kestravo::python_binding {
namespace {

namespace core = kestravo_core;

PyObject* build_session(core::config::ResolvedConfig resolved) {
    // Before anything exists: a filter that turns the warning into an error leaves nothing.
    if (warn_unchecked_host_keys(resolved) < 0) {
        return nullptr;
    }
    auto runtime = core::runtime::Runtime::create();
    if (!runtime) {
        return raise_runtime_error(runtime.error());
    }
    Kestravo parts;
    parts.runtime = std::move(*runtime);
    auto executor = parts.runtime->context().get_executor();
    parts.registry = std::make_unique<core::devices::Registry>(
        resolved, executor, std::make_shared<core::devices::transport::ssh::SshConnector>());
    parts.sis_keepalive = std::make_unique<core::devices::SisKeepalive>(
        core::devices::SisKeepalive::start(executor, parts.registry->devices()));

    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(sis_type(), Py_tp_alloc));
    PyRef object = PyRef::steal(alloc(sis_type(), 0));
    if (!object) {
        tear_down_released(parts);
        return nullptr;
    }
    reinterpret_cast<SisObject*>(object.get())->session = new SessionCore{std::move(parts), {}};
    // On failure the new session is dropped, which tears its parts down.
    if (register_exit_hook(object.get()) < 0) {
        return nullptr;
    }
    return object.release();
}

constexpr const char* k_path_parameters[] = {"path"};

bool has_fspath(PyObject* object) {
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(object));
    return PyObject_HasAttrString(type, "__fspath__") != 0;
}

PyObject* from_path(const Signature& signature,
                    PyObject* const* args,
                    Py_ssize_t nargs,
                    PyObject* kwnames) {
    PyObject* bound[1];
    std::string_view text;
    if (!bind_arguments(signature, args, nargs, kwnames, bound)) {
        return nullptr;
    }
    // A path object (pathlib.Path, os.DirEntry ...) is taken as os.fspath gives it; plain
    // bytes are not a path object and stay refused with the argument's TypeError.
    PyRef path;
    if (PyUnicode_Check(bound[0])) {
        path = PyRef::borrow(bound[0]);
    } else if (!PyBytes_Check(bound[0]) && has_fspath(bound[0])) {
        path = PyRef::steal(PyOS_FSPath(bound[0]));
        if (!path) {
            return nullptr;
        }
    } else {
        text_argument(signature, 0, bound[0], text);  // raises the TypeError naming `path`
        return nullptr;
    }
    // The file system's own bytes: a name that is not valid UTF-8 reaches Python as a str
    // with escaped bytes (as os.listdir gives it) and still names its file.
    PyRef encoded = PyUnicode_Check(path.get())
                        ? PyRef::steal(PyUnicode_EncodeFSDefault(path.get()))
                        : std::move(path);
    if (!encoded) {
        return nullptr;
    }
    char* bytes = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(encoded.get(), &bytes, &size) < 0) {
        return nullptr;
    }
    auto resolved =
        core::config::load_config_file(std::string(bytes, static_cast<std::size_t>(size)));
    if (!resolved) {
        return raise_with_text(PyExc_ValueError, resolved.error().message());
    }
    return build_session(std::move(*resolved));
}

}  // namespace

PyObject* sis_from_file(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr Signature signature{"Sis.from_file", k_path_parameters, false};
    return from_path(signature, args, nargs, kwnames);
}

PyObject* sis_from_toml(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr Signature signature{"Sis.from_toml", k_path_parameters, false};
    return from_path(signature, args, nargs, kwnames);
}

PyObject* sis_from_config(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr const char* parameters[] = {"config"};
    static constexpr Signature signature{"Sis.from_config", parameters, false};
    PyObject* bound[1];
    if (!bind_arguments(signature, args, nargs, kwnames, bound)) {
        return nullptr;
    }
    auto resolved = load_config_mapping(bound[0]);
    if (!resolved) {
        return raise_with_text(PyExc_ValueError, resolved.error());
    }
    return build_session(std::move(*resolved));
}

}  // namespace kestravo::python_binding
