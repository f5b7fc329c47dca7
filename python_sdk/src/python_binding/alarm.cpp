#include "python_binding/alarm.hpp"

#include "python_binding/edge_barrier.hpp"
#include "python_binding/raise_error.hpp"
#include "util/escaping.hpp"

#include <new>
#include <string>
#include <utility>

namespace kestravo::python_binding {
namespace {

struct AlarmObject {
    PyObject_HEAD
        // Kept as C++ text, not as `str` objects: each attribute read hands out a new `str`.
        std::string name;
    std::string level;
};

AlarmObject* as_alarm(PyObject* self) { return reinterpret_cast<AlarmObject*>(self); }

// The `Alarm` type, owned for the life of the process (see `create_alarm_type`).
PyObject* g_alarm_type = nullptr;

void alarm_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    AlarmObject* alarm = as_alarm(self);
    alarm->name.~basic_string();
    alarm->level.~basic_string();
    auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_slot(self);
    Py_DECREF(type);  // instances of a heap type own a reference to it
}

PyObject* alarm_get_name(PyObject* self, void*) { return text_to_str(as_alarm(self)->name); }

PyObject* alarm_get_level(PyObject* self, void*) { return text_to_str(as_alarm(self)->level); }

PyObject* alarm_repr(PyObject* self) {
    const AlarmObject* alarm = as_alarm(self);
    std::string text = "Alarm(name=";
    kestravo_core::util::append_quoted(text, alarm->name);
    text += ", level=";
    kestravo_core::util::append_quoted(text, alarm->level);
    text += ')';
    return text_to_str(text);
}

PyGetSetDef k_alarm_getset[] = {
    {"name", guarded_getter<alarm_get_name, "Alarm.name">, nullptr,
     "The alarm's name, as the device sent it.", nullptr},
    {"level", guarded_getter<alarm_get_level, "Alarm.level">, nullptr,
     "The alarm's level, as the device sent it.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot k_alarm_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "One active alarm, exposed to Python with `.name` and `.level` attributes.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(&guarded_dealloc<alarm_dealloc>)},
    {Py_tp_repr, reinterpret_cast<void*>(&guarded_unary<alarm_repr, "Alarm.__repr__">)},
    {Py_tp_getset, k_alarm_getset},
    {0, nullptr},
};

// No instance dictionary and no comparison or hash slots: attributes are exactly `name` and
// `level`, and two alarms are equal only when they are the same object.
PyType_Spec k_alarm_spec = {
    "builtins.Alarm",
    sizeof(AlarmObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    k_alarm_slots,
};

}  // namespace

PyObject* create_alarm_type() {
    PyObject* type = PyType_FromSpec(&k_alarm_spec);
    if (type != nullptr) {
        Py_INCREF(type);
        PyObject* previous = std::exchange(g_alarm_type, type);
        Py_XDECREF(previous);
    }
    return type;
}

PyObject* new_alarm(std::string&& name, std::string&& level) {
    if (g_alarm_type == nullptr) {
        PyErr_SetString(PyExc_SystemError, "the Alarm type has not been created");
        return nullptr;
    }
    auto* type = reinterpret_cast<PyTypeObject*>(g_alarm_type);
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* self = alloc(type, 0);
    if (self == nullptr) {
        return nullptr;
    }
    AlarmObject* alarm = as_alarm(self);
    new (&alarm->name) std::string(std::move(name));
    new (&alarm->level) std::string(std::move(level));
    return self;
}

}  // namespace kestravo::python_binding
