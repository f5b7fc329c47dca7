#include "python_binding/sis.hpp"

#include "config/load_config_file.hpp"
#include "devices/transport/ssh/ssh_connector.hpp"
#include "protocol/catalogue.hpp"
#include "python_binding/access_flag.hpp"
#include "python_binding/argument_binder.hpp"
#include "python_binding/config_mapping.hpp"
#include "python_binding/exit_hook.hpp"
#include "python_binding/py_ref.hpp"
#include "python_binding/raise_error.hpp"
#include "python_binding/reply_conversion.hpp"
#include "python_binding/session_state.hpp"
#include "python_binding/sis_docstrings.hpp"

#include <structmember.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <type_traits>
#include <variant>

namespace kestravo::python_binding {
namespace {

namespace core = kestravo_core;
using namespace std::chrono_literals;

constexpr auto k_close_limit = 5s;

struct SessionCore {
    Kestravo parts;
    AccessFlag access;
};

struct SisObject {
    PyObject_HEAD
    PyObject* weakreflist;
    SessionCore* session;
};
static_assert(std::is_standard_layout_v<SisObject>);

// The type object, kept for the static constructors (which receive no class).
PyTypeObject* g_sis_type = nullptr;

SessionCore& session_of(PyObject* self) { return *reinterpret_cast<SisObject*>(self)->session; }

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

// --- construction -----------------------------------------------------------------------

/// Tears parts down without the interpreter lock, so workers that log can finish.
void tear_down_released(Kestravo& parts) {
    Py_BEGIN_ALLOW_THREADS
    parts.tear_down(k_close_limit);
    Py_END_ALLOW_THREADS
}

PyObject* build_session(core::config::ResolvedConfig resolved) {
    auto runtime = core::runtime::SessionRuntime::create();
    if (!runtime) {
        return raise_runtime_error(runtime.error());
    }
    Kestravo parts;
    parts.runtime = std::move(*runtime);
    auto executor = parts.runtime->executor();
    parts.registry = std::make_unique<core::devices::Registry>(
        resolved, executor, std::make_shared<core::devices::transport::ssh::SshConnector>());
    parts.sis_keepalive = std::make_unique<core::devices::SisKeepalive>(
        core::devices::SisKeepalive::start(executor, parts.registry->devices()));

    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(g_sis_type, Py_tp_alloc));
    PyRef object = PyRef::steal(alloc(g_sis_type, 0));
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

PyObject* from_path(const Signature& signature,
                    PyObject* const* args,
                    Py_ssize_t nargs,
                    PyObject* kwnames) {
    PyObject* bound[1];
    std::string_view path;
    if (!bind_arguments(signature, args, nargs, kwnames, bound) ||
        !text_argument(signature, 0, bound[0], path)) {
        return nullptr;
    }
    auto resolved = core::config::load_config_file(std::string(path));
    if (!resolved) {
        return raise_with_text(PyExc_ValueError, resolved.error().message());
    }
    return build_session(std::move(*resolved));
}

PyObject* sis_from_file(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr Signature signature{"Sis.from_file", k_path_parameters, false};
    return from_path(signature, args, nargs, kwnames);
}

PyObject* sis_from_toml(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr Signature signature{"Sis.from_toml", k_path_parameters, false};
    return from_path(signature, args, nargs, kwnames);
}

PyObject* sis_from_config(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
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

// --- listing ----------------------------------------------------------------------------

PyObject* id_list(const std::vector<std::string>& ids) {
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(ids.size())));
    if (!list) {
        return nullptr;
    }
    for (std::size_t i = 0; i < ids.size(); ++i) {
        PyObject* id = PyUnicode_FromStringAndSize(ids[i].data(),
                                                   static_cast<Py_ssize_t>(ids[i].size()));
        if (id == nullptr) {
            return nullptr;
        }
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), id);
    }
    return list.release();
}

template <auto Lister>
PyObject* list_ids(const char* name,
                   PyObject* self,
                   PyObject* const* args,
                   Py_ssize_t nargs,
                   PyObject* kwnames) {
    const Signature signature{name, {}, true};
    if (!bind_arguments(signature, args, nargs, kwnames, {})) {
        return nullptr;
    }
    SessionCore& session = session_of(self);
    SharedAccess access(session);
    if (!access.held()) {
        return raise_runtime_error("Already mutably borrowed");
    }
    if (!session.parts.registry) {
        return raise_runtime_error("Sis session is closed");
    }
    return id_list(((*session.parts.registry).*Lister)());
}

PyObject* sis_ids(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return list_ids<&core::devices::Registry::device_ids>("Sis.ids", self, args, nargs, kwnames);
}

PyObject* sis_groups(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) {
    return list_ids<&core::devices::Registry::group_ids>("Sis.groups", self, args, nargs,
                                                         kwnames);
}

// --- instructions -----------------------------------------------------------------------

PyObject* raise_nested_wait() {
    return raise_runtime_error(
        "cannot wait for a device from one of this session's own runtime threads (for "
        "example in a logging handler); call the session from another thread");
}

PyObject* device_result(core::devices::DeviceResult&& result) {
    if (!result) {
        const auto& error = result.error();
        if (error.is_internal()) {
            return raise_internal_error(error.message());
        }
        return raise_runtime_error(error.message());
    }
    return to_python(std::move(*result));
}

PyObject* group_result(core::devices::FanOutResult&& result) {
    if (!result) {
        return std::visit(
            [](const auto& error) -> PyObject* {
                if constexpr (std::is_same_v<std::decay_t<decltype(error)>,
                                             core::devices::InternalError>) {
                    return raise_internal_error(error.message());
                } else {
                    return raise_runtime_error(error.message());
                }
            },
            result.error());
    }
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) {
        return nullptr;
    }
    for (auto& [member, value] : *result) {
        PyRef converted = PyRef::steal(to_python(std::move(value)));
        if (!converted) {
            return nullptr;
        }
        PyRef key = PyRef::steal(PyUnicode_FromStringAndSize(
            member.data(), static_cast<Py_ssize_t>(member.size())));
        if (!key || PyDict_SetItem(dict.get(), key.get(), converted.get()) < 0) {
            return nullptr;
        }
    }
    return dict.release();
}

/// Runs a built instruction against the target: the closed check, the lookup, then the
/// device work with the interpreter lock released.
PyObject* dispatch(SessionCore& session, PyObject* target_object, std::string_view target,
                   core::protocol::Instruction instruction) {
    Kestravo& parts = session.parts;
    if (parts.closed()) {
        return raise_runtime_error("Sis session is closed");
    }
    auto found = parts.registry->find(target);
    if (std::holds_alternative<std::monostate>(found)) {
        PyErr_Format(PyExc_ValueError, "unknown device or group '%U'", target_object);
        return nullptr;
    }
    core::runtime::SessionRuntime& runtime = *parts.runtime;
    if (runtime.runs_on_this_thread()) {
        return raise_nested_wait();
    }
    if (auto* device = std::get_if<std::shared_ptr<core::devices::Device>>(&found)) {
        std::expected<core::devices::DeviceResult, std::string> outcome;
        Py_BEGIN_ALLOW_THREADS
        outcome = runtime.block_on((*device)->execute(std::move(instruction)));
        device->reset();
        Py_END_ALLOW_THREADS
        if (!outcome) {
            return raise_internal_error(outcome.error());
        }
        return device_result(std::move(*outcome));
    }
    auto& group = std::get<std::shared_ptr<core::devices::Group>>(found);
    std::expected<core::devices::FanOutResult, std::string> outcome;
    Py_BEGIN_ALLOW_THREADS
    outcome = runtime.block_on(group->fan_out(std::move(instruction)));
    group.reset();
    Py_END_ALLOW_THREADS
    if (!outcome) {
        return raise_internal_error(outcome.error());
    }
    return group_result(std::move(*outcome));
}

PyObject* raise_unknown_instruction(PyObject* name_object) {
    PyErr_Format(PyExc_ValueError, "no built-in instruction named '%U'", name_object);
    return nullptr;
}

/// The common path of query, command and register: bind, take shared access, read the text
/// arguments, build the instruction (`build` returns it or null with an exception set), then
/// dispatch.
template <std::size_t N, class Build>
PyObject* run_instruction(const Signature& signature,
                          PyObject* self,
                          PyObject* const* args,
                          Py_ssize_t nargs,
                          PyObject* kwnames,
                          Build build) {
    PyObject* bound[N];
    if (!bind_arguments(signature, args, nargs, kwnames, bound)) {
        return nullptr;
    }
    SessionCore& session = session_of(self);
    SharedAccess access(session);
    if (!access.held()) {
        return raise_runtime_error("Already mutably borrowed");
    }
    std::string_view texts[N];
    for (std::size_t i = 0; i < N; ++i) {
        if (!text_argument(signature, i, bound[i], texts[i])) {
            return nullptr;
        }
    }
    std::optional<core::protocol::Instruction> instruction = build(bound, texts);
    if (!instruction) {
        return nullptr;
    }
    return dispatch(session, bound[0], texts[0], std::move(*instruction));
}

PyObject* sis_query(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr const char* parameters[] = {"target", "name"};
    static constexpr Signature signature{"Sis.query", parameters, true};
    return run_instruction<2>(
        signature, self, args, nargs, kwnames,
        [](PyObject** bound, std::string_view* texts) -> std::optional<core::protocol::Instruction> {
            auto field = core::protocol::lookup_read_field(texts[1]);
            if (!field) {
                raise_unknown_instruction(bound[1]);
                return std::nullopt;
            }
            return core::protocol::read_instruction(*field);
        });
}

PyObject* sis_command(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
    static constexpr const char* parameters[] = {"target", "name"};
    static constexpr Signature signature{"Sis.command", parameters, true};
    return run_instruction<2>(
        signature, self, args, nargs, kwnames,
        [](PyObject** bound, std::string_view* texts) -> std::optional<core::protocol::Instruction> {
            auto command = core::protocol::lookup_recorder_command(texts[1]);
            if (!command) {
                raise_unknown_instruction(bound[1]);
                return std::nullopt;
            }
            return core::protocol::command_instruction(*command);
        });
}

PyObject* sis_register(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
    static constexpr const char* parameters[] = {"target", "name", "value"};
    static constexpr Signature signature{"Sis.register", parameters, true};
    return run_instruction<3>(
        signature, self, args, nargs, kwnames,
        [](PyObject** bound, std::string_view* texts) -> std::optional<core::protocol::Instruction> {
            auto target = core::protocol::lookup_register(texts[1]);
            if (!target) {
                raise_unknown_instruction(bound[1]);
                return std::nullopt;
            }
            auto built = core::protocol::register_write_instruction(*target, texts[2]);
            if (!built) {
                raise_with_text(PyExc_ValueError, built.error().message());
                return std::nullopt;
            }
            return std::move(*built);
        });
}

// --- teardown ---------------------------------------------------------------------------

/// `close` steps: exclusive access, take every part out at once, tear down unlocked.
bool close_session(PyObject* self) {
    SessionCore& session = session_of(self);
    if (!session.access.try_exclusive()) {
        raise_runtime_error("Already borrowed");
        return false;
    }
    Kestravo parts = std::move(session.parts);
    tear_down_released(parts);
    session.access.release_exclusive();
    return true;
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
        delete session;
    }
    auto free = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free(self);
    Py_DECREF(type);
}

template <auto Function>
constexpr PyCFunction fastcall() {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Function));
}

PyMethodDef k_methods[] = {
    {"from_file", fastcall<sis_from_file>(), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     docstrings::k_from_file},
    {"from_toml", fastcall<sis_from_toml>(), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     docstrings::k_from_toml},
    {"from_config", fastcall<sis_from_config>(), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     docstrings::k_from_config},
    {"ids", fastcall<sis_ids>(), METH_FASTCALL | METH_KEYWORDS, docstrings::k_ids},
    {"groups", fastcall<sis_groups>(), METH_FASTCALL | METH_KEYWORDS, docstrings::k_groups},
    {"query", fastcall<sis_query>(), METH_FASTCALL | METH_KEYWORDS, docstrings::k_query},
    {"command", fastcall<sis_command>(), METH_FASTCALL | METH_KEYWORDS, docstrings::k_command},
    {"register", fastcall<sis_register>(), METH_FASTCALL | METH_KEYWORDS,
     docstrings::k_register},
    {"close", fastcall<sis_close>(), METH_FASTCALL | METH_KEYWORDS, docstrings::k_close},
    {"__enter__", fastcall<sis_enter>(), METH_FASTCALL | METH_KEYWORDS, docstrings::k_enter},
    {"__exit__", fastcall<sis_exit>(), METH_FASTCALL | METH_KEYWORDS, docstrings::k_exit},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef k_members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(SisObject, weakreflist), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot k_slots[] = {
    {Py_tp_doc, const_cast<char*>(docstrings::k_sis)},
    {Py_tp_methods, k_methods},
    {Py_tp_members, k_members},
    {Py_tp_dealloc, reinterpret_cast<void*>(sis_dealloc)},
    {0, nullptr},
};

PyType_Spec k_spec = {
    "builtins.Sis",
    sizeof(SisObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    k_slots,
};

}  // namespace

PyObject* create_sis_type() {
    PyObject* type = PyType_FromSpec(&k_spec);
    if (type != nullptr) {
        Py_XDECREF(reinterpret_cast<PyObject*>(g_sis_type));
        g_sis_type = reinterpret_cast<PyTypeObject*>(Py_NewRef(type));
    }
    return type;
}

}  // namespace kestravo::python_binding
