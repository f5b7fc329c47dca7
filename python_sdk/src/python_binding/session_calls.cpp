#include "protocol/catalogue.hpp"
#include "python_binding/argument_binder.hpp"
#include "python_binding/py_ref.hpp"
#include "python_binding/raise_error.hpp"
#include "python_binding/released_gil.hpp"
#include "python_binding/reply_conversion.hpp"
#include "python_binding/sis_object.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace kestravo::python_binding {
namespace {

namespace core = kestravo_core;

PyObject* id_list(const std::vector<std::string>& ids) {
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(ids.size())));
    if (!list) {
        return nullptr;
    }
    for (std::size_t i = 0; i < ids.size(); ++i) {
        PyObject* id =
            PyUnicode_FromStringAndSize(ids[i].data(), static_cast<Py_ssize_t>(ids[i].size()));
        if (id == nullptr) {
            return nullptr;
        }
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), id);
    }
    return list.release();
}

template <auto Lister>
PyObject* list_ids(
    const char* name, PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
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

PyObject* raise_nested_wait() {
    return raise_runtime_error(
        "cannot wait for a device from one of this session's own runtime threads (for "
        "example in a logging handler); call the session from another thread");
}

PyObject* raise_nested_call() {
    return raise_runtime_error(
        "cannot call the session from inside one of its own calls on the same thread (for "
        "example in a logging handler); call the session from another thread");
}

/// Marks the calling thread as inside a call of one session, which holds (or waits for)
/// device locks that a nested call of the same session could wait for forever. Calls of
/// other sessions nest freely.
class InsideCall {
public:
    explicit InsideCall(const SessionCore& session) : session_(&session), outer_(t_innermost) {
        t_innermost = this;
    }
    ~InsideCall() { t_innermost = outer_; }
    InsideCall(const InsideCall&) = delete;
    InsideCall& operator=(const InsideCall&) = delete;

    static bool active_for(const SessionCore& session) {
        for (const InsideCall* call = t_innermost; call != nullptr; call = call->outer_) {
            if (call->session_ == &session) {
                return true;
            }
        }
        return false;
    }

private:
    static thread_local const InsideCall* t_innermost;
    const SessionCore* session_;
    const InsideCall* outer_;
};

thread_local const InsideCall* InsideCall::t_innermost = nullptr;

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
        PyRef key = PyRef::steal(
            PyUnicode_FromStringAndSize(member.data(), static_cast<Py_ssize_t>(member.size())));
        if (!key || PyDict_SetItem(dict.get(), key.get(), converted.get()) < 0) {
            return nullptr;
        }
    }
    return dict.release();
}

/// Runs a built instruction against the target: the closed check, the lookup, then the
/// device work with the interpreter lock released.
PyObject* dispatch(SessionCore& session,
                   PyObject* target_object,
                   std::string_view target,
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
    if (parts.runtime->runs_on_this_thread()) {
        return raise_nested_wait();
    }
    if (InsideCall::active_for(session)) {
        return raise_nested_call();
    }
    // The calling thread does the device work itself; log records it emits on the way may run
    // Python handlers here, which the marker guards.
    InsideCall inside(session);
    // An exception from the device work reaches the entry barrier with the lock taken back.
    if (auto* device = std::get_if<std::shared_ptr<core::devices::Device>>(&found)) {
        std::optional<core::devices::DeviceResult> outcome;
        {
            ReleasedGil released;
            outcome.emplace((*device)->execute_blocking(instruction));
            device->reset();
        }
        return device_result(std::move(*outcome));
    }
    auto& group = std::get<std::shared_ptr<core::devices::Group>>(found);
    std::optional<core::devices::FanOutResult> outcome;
    {
        ReleasedGil released;
        outcome.emplace(group->fan_out_blocking(instruction));
        group.reset();
    }
    return group_result(std::move(*outcome));
}

/// An instruction built from the caller's words, or the `ValueError` text that refuses them.
using Built = std::expected<core::protocol::Instruction, std::string>;

std::string unknown_instruction(std::string_view name) {
    return "no built-in instruction named '" + std::string(name) + "'";
}

/// The common path of query, command and register: bind, take shared access, read the text
/// arguments, build the instruction from them, then dispatch.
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
    Built instruction = build(texts);
    if (!instruction) {
        return raise_with_text(PyExc_ValueError, instruction.error());
    }
    return dispatch(session, bound[0], texts[0], std::move(*instruction));
}

}  // namespace

PyObject* sis_ids(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return list_ids<&core::devices::Registry::device_ids>("Sis.ids", self, args, nargs, kwnames);
}

PyObject* sis_groups(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return list_ids<&core::devices::Registry::group_ids>("Sis.groups", self, args, nargs, kwnames);
}

PyObject* sis_query(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr const char* parameters[] = {"target", "name"};
    static constexpr Signature signature{"Sis.query", parameters, true};
    return run_instruction<2>(signature, self, args, nargs, kwnames, [](auto texts) -> Built {
        if (auto field = core::protocol::lookup_read_field(texts[1])) {
            return core::protocol::read_instruction(*field);
        }
        return std::unexpected(unknown_instruction(texts[1]));
    });
}

PyObject* sis_command(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr const char* parameters[] = {"target", "name"};
    static constexpr Signature signature{"Sis.command", parameters, true};
    return run_instruction<2>(signature, self, args, nargs, kwnames, [](auto texts) -> Built {
        if (auto command = core::protocol::lookup_recorder_command(texts[1])) {
            return core::protocol::command_instruction(*command);
        }
        return std::unexpected(unknown_instruction(texts[1]));
    });
}

PyObject* sis_register(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr const char* parameters[] = {"target", "name", "value"};
    static constexpr Signature signature{"Sis.register", parameters, true};
    return run_instruction<3>(signature, self, args, nargs, kwnames, [](auto texts) -> Built {
        auto target = core::protocol::lookup_register(texts[1]);
        if (!target) {
            return std::unexpected(unknown_instruction(texts[1]));
        }
        // Refuses values that would change what the device runs; the text names the character.
        auto built = core::protocol::register_write_instruction(*target, texts[2]);
        if (!built) {
            return std::unexpected(built.error().message());
        }
        return std::move(*built);
    });
}

}  // namespace kestravo::python_binding
