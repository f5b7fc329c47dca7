#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <initializer_list>
#include <span>
#include <string_view>

namespace kestravo::python_binding {

/// The parameter list of a method whose parameters are all positional-or-keyword and
/// required, as the interpreter would describe it in its binding errors.
struct Signature {
    const char* qualified_name;               // "Sis.query"
    std::span<const char* const> parameters;  // without self
    bool has_self;                            // counted in "takes N positional arguments"
};

/// Binds `METH_FASTCALL | METH_KEYWORDS` arguments to `signature`'s parameters, in order, as
/// borrowed references in `out`. On failure sets the interpreter's usual `TypeError` ("got an
/// unexpected keyword argument", "got multiple values for argument", "takes N positional
/// arguments but M were given", "missing N required positional arguments") and returns false.
bool bind_arguments(const Signature& signature,
                    PyObject* const* args,
                    Py_ssize_t nargs,
                    PyObject* kwnames,
                    std::span<PyObject*> out);

/// Reads a bound argument as UTF-8 text. A non-`str` raises `TypeError` naming the argument.
bool text_argument(const Signature& signature,
                   std::size_t index,
                   PyObject* value,
                   std::string_view& text);

}  // namespace kestravo::python_binding
