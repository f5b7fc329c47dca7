/*
 * Converts a core reply into a Python object. `to_python` visits the reply variant and picks a
 * conversion for each member type at compile time, with `alarm_list` building the list for alarms.
 * The final branch's `static_assert` means a new member type stops the build until some branch
 * handles it.
 */
#include "python_binding/reply_conversion.hpp"

#include "python_binding/alarm.hpp"
#include "python_binding/py_ref.hpp"

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace kestravo::python_binding {
namespace {

namespace protocol = kestravo_core::protocol;

// The text is decoded as strict UTF-8; invalid bytes give null with a decode error set.
PyObject* to_str(const std::string& text) {
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* alarm_list(protocol::Alarms&& alarms) {
    // The list is created at full length with empty slots, so each index written below is in
    // range.
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(alarms.items.size())));
    if (!list) {
        return nullptr;
    }
    Py_ssize_t index = 0;
    for (protocol::Alarm& item : alarms.items) {
        PyObject* alarm = new_alarm(std::move(item.name), std::move(item.level));
        // `PyList_SetItem` takes the alarm's reference even when it fails.
        if (alarm == nullptr || PyList_SetItem(list.get(), index, alarm) < 0) {
            return nullptr;  // the partly filled list goes with `list`
        }
        ++index;
    }
    return list.release();
}

}  // namespace

PyObject* to_python(protocol::ReplyValue&& value) {
    // `std::move` here only casts. `member` refers into `value` itself, so the last branch can
    // still read the whole variant through `text_form`.
    return std::visit(
        [&value](auto&& member) -> PyObject* {
            using Member = std::decay_t<decltype(member)>;
            if constexpr (std::is_same_v<Member, protocol::Port> ||
                          std::is_same_v<Member, protocol::Integer>) {
                return PyLong_FromUnsignedLong(member.number);
            } else if constexpr (std::is_same_v<Member, protocol::Flag>) {
                // Gives a new reference to `True` or `False`.
                return PyBool_FromLong(member.value ? 1 : 0);
            } else if constexpr (std::is_same_v<Member, protocol::Alarms>) {
                return alarm_list(std::move(member));
            } else if constexpr (std::is_same_v<Member, protocol::Text>) {
                return to_str(member.text);
            } else if constexpr (std::is_same_v<Member, protocol::Acknowledged>) {
                return to_str(member.echo);
            } else {
                // The build fails here if the reply gains a member type that no branch names.
                static_assert(std::is_same_v<Member, protocol::MacAddress> ||
                              std::is_same_v<Member, protocol::RecordingState>);
                return to_str(protocol::text_form(value));
            }
        },
        std::move(value));
}

}  // namespace kestravo::python_binding
