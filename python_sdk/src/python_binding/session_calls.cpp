#include "protocol/catalogue.hpp"
#include "protocol/instruction_names.hpp"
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

/// A `dict` of member id to converted reply; a later pair overwrites an earlier one of the
/// same id. Null with an exception set when a reply cannot be converted.
PyObject* reply_dict(core::devices::MemberReplies& replies) {
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) {
        return nullptr;
    }
    for (auto& [member, value] : replies) {
        PyRef converted = PyRef::steal(to_python(std::move(value)));
        if (!converted) {
            return nullptr;
        }
        PyRef key = PyRef::steal(text_to_str(member));
        if (!key || PyDict_SetItem(dict.get(), key.get(), converted.get()) < 0) {
            return nullptr;
        }
    }
    return dict.release();
}

/// The group's `RuntimeError`, carrying what each member did: `values` for the members that
/// answered, `errors` (their messages) for those that did not, both keyed by member id. The
/// message stays the group error's text.
PyObject* raise_group_error(core::devices::GroupError& error) {
    PyRef exception = PyRef::steal(new_exception(PyExc_RuntimeError, error.message()));
    if (!exception) {
        return nullptr;
    }
    PyRef values = PyRef::steal(reply_dict(error.answered));
    PyRef errors = PyRef::steal(PyDict_New());
    if (!values || !errors) {
        return nullptr;
    }
    for (const auto& [member, failure] : error.failures) {
        PyRef key = PyRef::steal(text_to_str(member));
        PyRef text = PyRef::steal(text_to_str(failure.message()));
        if (!key || !text || PyDict_SetItem(errors.get(), key.get(), text.get()) < 0) {
            return nullptr;
        }
    }
    if (PyObject_SetAttrString(exception.get(), "values", values.get()) < 0 ||
        PyObject_SetAttrString(exception.get(), "errors", errors.get()) < 0) {
        return nullptr;
    }
    return raise_object(exception.get());
}

PyObject* group_result(core::devices::FanOutResult&& result) {
    if (!result) {
        if (auto* internal = std::get_if<core::devices::InternalError>(&result.error())) {
            return raise_internal_error(internal->message());
        }
        return raise_group_error(std::get<core::devices::GroupError>(result.error()));
    }
    return reply_dict(*result);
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
            outcome.emplace((*device)->execute(instruction));
            device->reset();
        }
        return device_result(std::move(*outcome));
    }
    auto& group = std::get<std::shared_ptr<core::devices::Group>>(found);
    std::optional<core::devices::FanOutResult> outcome;
    {
        ReleasedGil released;
        outcome.emplace(group->fan_out(instruction));
        group.reset();
    }
    return group_result(std::move(*outcome));
}

/// Why the caller's words build no instruction: a name the family does not know, or a
/// refused value (the text says why).
struct Refusal {
    std::optional<core::protocol::NameFamily> unknown_name_of;
    std::string text;
};

/// An instruction built from the caller's words, or why not.
using Built = std::expected<core::protocol::Instruction, Refusal>;

Refusal unknown_instruction(core::protocol::NameFamily family, std::string_view name) {
    return Refusal{family, "no built-in instruction named '" + std::string(name) + "'"};
}

/// What a name of this family is, and the call that takes it.
std::string_view belongs_to(core::protocol::NameFamily family) {
    switch (family) {
        case core::protocol::NameFamily::Read: return "a field to query: use query()";
        case core::protocol::NameFamily::Command: return "a recorder command: use command()";
        case core::protocol::NameFamily::Register: return "a register: use register()";
    }
    return {};
}

/// What an unknown name may have meant: the name in another call, or the nearest names.
std::string unknown_name_hint(core::protocol::NameFamily family, std::string_view name) {
    if (auto other = core::protocol::other_family_accepting(name, family)) {
        return "'" + std::string(name) + "' is " + std::string(belongs_to(*other));
    }
    std::vector<std::string> closest = core::protocol::closest_names(family, name);
    if (closest.empty()) {
        return {};
    }
    std::string hint = "did you mean ";
    for (std::size_t i = 0; i < closest.size(); ++i) {
        if (i != 0) {
            hint += i + 1 == closest.size() ? " or " : ", ";
        }
        hint += "'" + closest[i] + "'";
    }
    return hint + "?";
}

/// The `ValueError` of an unknown name. The message stays exactly as it always was; a hint
/// goes into a note (PEP 678), which tracebacks show under it.
PyObject* raise_unknown_name(core::protocol::NameFamily family,
                             std::string_view name,
                             std::string_view message) {
    const std::string hint = unknown_name_hint(family, name);
    if (hint.empty()) {
        return raise_with_text(PyExc_ValueError, message);
    }
    PyRef exception = PyRef::steal(new_exception(PyExc_ValueError, message));
    PyRef note = PyRef::steal(text_to_str(hint));
    if (!exception || !note) {
        return nullptr;
    }
    PyRef added = PyRef::steal(PyObject_CallMethod(exception.get(), "add_note", "O", note.get()));
    if (!added) {
        return nullptr;
    }
    return raise_object(exception.get());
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
        const Refusal& refusal = instruction.error();
        if (refusal.unknown_name_of) {
            return raise_unknown_name(*refusal.unknown_name_of, texts[1], refusal.text);
        }
        return raise_with_text(PyExc_ValueError, refusal.text);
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

PyObject* sis_members(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr const char* parameters[] = {"target"};
    static constexpr Signature signature{"Sis.members", parameters, true};
    PyObject* bound[1];
    if (!bind_arguments(signature, args, nargs, kwnames, bound)) {
        return nullptr;
    }
    SessionCore& session = session_of(self);
    SharedAccess access(session);
    if (!access.held()) {
        return raise_runtime_error("Already mutably borrowed");
    }
    std::string_view target;
    if (!text_argument(signature, 0, bound[0], target)) {
        return nullptr;
    }
    if (!session.parts.registry) {
        return raise_runtime_error("Sis session is closed");
    }
    auto found = session.parts.registry->find(target);
    if (auto* device = std::get_if<std::shared_ptr<core::devices::Device>>(&found)) {
        return id_list({(*device)->id()});
    }
    if (auto* group = std::get_if<std::shared_ptr<core::devices::Group>>(&found)) {
        std::vector<std::string> members;
        members.reserve((*group)->members().size());
        for (const auto& member : (*group)->members()) {
            members.push_back(member->id());
        }
        return id_list(members);
    }
    PyErr_Format(PyExc_ValueError, "unknown device or group '%U'", bound[0]);
    return nullptr;
}

PyObject* sis_query(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr const char* parameters[] = {"target", "name"};
    static constexpr Signature signature{"Sis.query", parameters, true};
    return run_instruction<2>(signature, self, args, nargs, kwnames, [](auto texts) -> Built {
        if (auto field = core::protocol::lookup_read_field(texts[1])) {
            return core::protocol::read_instruction(*field);
        }
        return std::unexpected(unknown_instruction(core::protocol::NameFamily::Read, texts[1]));
    });
}

PyObject* sis_command(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr const char* parameters[] = {"target", "name"};
    static constexpr Signature signature{"Sis.command", parameters, true};
    return run_instruction<2>(signature, self, args, nargs, kwnames, [](auto texts) -> Built {
        if (auto command = core::protocol::lookup_recorder_command(texts[1])) {
            return core::protocol::command_instruction(*command);
        }
        return std::unexpected(unknown_instruction(core::protocol::NameFamily::Command, texts[1]));
    });
}

PyObject* sis_register(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr const char* parameters[] = {"target", "name", "value"};
    static constexpr Signature signature{"Sis.register", parameters, true};
    return run_instruction<3>(signature, self, args, nargs, kwnames, [](auto texts) -> Built {
        auto target = core::protocol::lookup_register(texts[1]);
        if (!target) {
            return std::unexpected(
                unknown_instruction(core::protocol::NameFamily::Register, texts[1]));
        }
        // Refuses values that would change what the device runs; the text names the character.
        auto built = core::protocol::register_write_instruction(*target, texts[2]);
        if (!built) {
            return std::unexpected(Refusal{std::nullopt, built.error().message()});
        }
        return std::move(*built);
    });
}

}  // namespace kestravo::python_binding
