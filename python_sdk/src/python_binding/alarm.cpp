#include "python_binding/alarm.hpp"

namespace kestravo::python_binding {
namespace {

struct AlarmObject {
    PyObject_HEAD
};

PyType_Slot k_alarm_slots[] = {
    {Py_tp_doc,
     const_cast<char*>("One active alarm, exposed to Python with `.name` and `.level` attributes.")},
    {0, nullptr},
};

PyType_Spec k_alarm_spec = {
    "builtins.Alarm",
    sizeof(AlarmObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    k_alarm_slots,
};

}  // namespace

PyObject* create_alarm_type() { return PyType_FromSpec(&k_alarm_spec); }

}  // namespace kestravo::python_binding
