#include "python_binding/sis.hpp"

namespace kestravo::python_binding {
namespace {

struct SisObject {
    PyObject_HEAD
};

PyType_Slot k_sis_slots[] = {
    {Py_tp_doc, const_cast<char*>("A pool of Extron devices, addressable from Python by id.")},
    {0, nullptr},
};

PyType_Spec k_sis_spec = {
    "builtins.Sis",
    sizeof(SisObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    k_sis_slots,
};

}  // namespace

PyObject* create_sis_type() { return PyType_FromSpec(&k_sis_spec); }

}  // namespace kestravo::python_binding
