/*
 * Builds the `Sis` Python heap type from a spec. Each method entry wraps its C++ function in the
 * edge barrier's `guarded` template under its Python name, and deallocation goes through
 * `guarded_dealloc` in the same way. `create_sis_type` keeps an extra reference to the new type in
 * `g_sis_type`. `sis_type` returns that reference to the static constructors, so they can allocate
 * an object without being handed the class.
 */
#include "python_binding/sis.hpp"

#include "python_binding/edge_barrier.hpp"
#include "python_binding/sis_docstrings.hpp"
#include "python_binding/sis_object.hpp"

#include <structmember.h>

#include <cstddef>

namespace kestravo::python_binding {
namespace {

// Kept for the static constructors, which receive no class.
PyTypeObject* g_sis_type = nullptr;

// Every method enters through the edge barrier, named as Python names it.
template <auto Function, EntryName Name>
constexpr PyCFunction fastcall() {
    // The guarded function passes through a plain function-pointer type before it becomes a
    // `PyCFunction`. The `METH_FASTCALL | METH_KEYWORDS` flags tell Python to call it with the
    // vector signature it really has.
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&guarded<Function, Name>));
}

constexpr int k_method = METH_FASTCALL | METH_KEYWORDS;
// With `METH_STATIC` the first argument is null, and the constructors leave it unnamed and unused.
constexpr int k_static = k_method | METH_STATIC;

PyMethodDef k_methods[] = {
    {"from_file", fastcall<sis_from_file, "from_file">(), k_static, docstrings::k_from_file},
    {"from_toml", fastcall<sis_from_toml, "from_toml">(), k_static, docstrings::k_from_toml},
    {"from_config", fastcall<sis_from_config, "from_config">(), k_static,
     docstrings::k_from_config},
    {"ids", fastcall<sis_ids, "ids">(), k_method, docstrings::k_ids},
    {"groups", fastcall<sis_groups, "groups">(), k_method, docstrings::k_groups},
    {"members", fastcall<sis_members, "members">(), k_method, docstrings::k_members},
    {"query", fastcall<sis_query, "query">(), k_method, docstrings::k_query},
    {"command", fastcall<sis_command, "command">(), k_method, docstrings::k_command},
    {"register", fastcall<sis_register, "register">(), k_method, docstrings::k_register},
    {"close", fastcall<sis_close, "close">(), k_method, docstrings::k_close},
    {"__enter__", fastcall<sis_enter, "__enter__">(), k_method, docstrings::k_enter},
    {"__exit__", fastcall<sis_exit, "__exit__">(), k_method, docstrings::k_exit},
    {nullptr, nullptr, 0, nullptr},
};

// The limited API declares the weak-reference slot through this special member name, which gives
// `PyObject_ClearWeakRefs` in `sis_dealloc` a list to clear.
PyMemberDef k_members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(SisObject, weakreflist), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot k_slots[] = {
    {Py_tp_doc, const_cast<char*>(docstrings::k_sis)},
    {Py_tp_methods, k_methods},
    {Py_tp_members, k_members},
    {Py_tp_dealloc, reinterpret_cast<void*>(&guarded_dealloc<sis_dealloc>)},
    {0, nullptr},
};

// Instantiation is disallowed, so the static constructors are the only way to get a `Sis`. The
// part of the name before the last dot becomes the type's `__module__`.
PyType_Spec k_spec = {
    "builtins.Sis", sizeof(SisObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    k_slots,
};

}  // namespace

PyTypeObject* sis_type() { return g_sis_type; }

PyObject* create_sis_type() {
    PyObject* type = PyType_FromSpec(&k_spec);
    if (type != nullptr) {
        // A repeated call drops the type kept before, so at most one extra reference is ever held.
        Py_XDECREF(reinterpret_cast<PyObject*>(g_sis_type));
        g_sis_type = reinterpret_cast<PyTypeObject*>(Py_NewRef(type));
    }
    return type;
}

}  // namespace kestravo::python_binding
