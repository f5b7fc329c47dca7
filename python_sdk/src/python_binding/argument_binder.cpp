/*
 * Binds fast-call arguments to a fixed list of required positional-or-keyword parameters, raising
 * the same TypeError wording the interpreter uses, and reads bound values as text. bind_arguments
 * checks the positional count first, then lays positional values into out, then matches each
 * keyword by name, and only then lists every parameter still unbound. A wrong keyword or a
 * duplicate is therefore reported before any missing argument.
 */
#include "python_binding/argument_binder.hpp"

#include "python_binding/py_ref.hpp"

#include <string>

namespace kestravo::python_binding {
namespace {

std::string quoted_list(std::span<const char* const> names) {
    // 'a' / 'a' and 'b' / 'a', 'b', and 'c', as the interpreter lists missing arguments.
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        }
        out += '\'';
        out += names[i];
        out += '\'';
    }
    return out;
}

std::string plural(std::size_t count, const char* noun) {
    // plural(1, "positional argument") gives "1 positional argument"; any other count, zero
    // included, adds an s.
    return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

}  // namespace

bool bind_arguments(const Signature& signature,
                    PyObject* const* args,
                    Py_ssize_t nargs,
                    PyObject* kwnames,
                    std::span<PyObject*> out) {
    const auto& names = signature.parameters;
    const std::string who = std::string(signature.qualified_name) + "()";
    const auto positional = static_cast<std::size_t>(nargs);
    // Self is added to both counts, as the interpreter counts it. With self and two parameters,
    // three positional values give "Sis.query() takes 3 positional arguments but 4 were given".
    if (positional > names.size()) {
        std::size_t extra = signature.has_self ? 1 : 0;
        std::size_t takes = names.size() + extra;
        std::size_t given = positional + extra;
        PyErr_Format(PyExc_TypeError, "%s takes %s but %zu %s given", who.c_str(),
                     plural(takes, "positional argument").c_str(), given,
                     given == 1 ? "was" : "were");
        return false;
    }
    // A null slot means unbound. Both the keyword duplicate check and the missing scan below rely
    // on it.
    for (std::size_t i = 0; i < names.size(); ++i) {
        out[i] = i < positional ? args[i] : nullptr;
    }
    Py_ssize_t keyword_count = kwnames == nullptr ? 0 : PyTuple_Size(kwnames);
    for (Py_ssize_t k = 0; k < keyword_count; ++k) {
        PyObject* keyword = PyTuple_GetItem(kwnames, k);
        std::size_t match = names.size();
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (PyUnicode_CompareWithASCIIString(keyword, names[i]) == 0) {
                match = i;
                break;
            }
        }
        if (match == names.size()) {
            PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'", who.c_str(),
                         keyword);
            return false;
        }
        // Already bound, either by a positional value or by an earlier keyword of the same name.
        if (out[match] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'", who.c_str(),
                         names[match]);
            return false;
        }
        // Keyword values follow the positional ones in args, in kwnames order, hence index nargs +
        // k. Like the positional values, they are stored as borrowed references.
        out[match] = args[nargs + k];
    }
    const char* missing[8];
    std::size_t missing_count = 0;
    // Missing names are reported all at once, in parameter order.
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (out[i] == nullptr) {
            missing[missing_count++] = names[i];
        }
    }
    if (missing_count > 0) {
        std::span<const char* const> missing_names(missing, missing_count);
        PyErr_Format(PyExc_TypeError, "%s missing %s: %s", who.c_str(),
                     plural(missing_count, "required positional argument").c_str(),
                     quoted_list(missing_names).c_str());
        return false;
    }
    return true;
}

// The view points into the str's cached UTF-8 buffer, so it stays valid only while value is alive.
// A str that cannot be encoded, such as one with lone surrogates, fails with the interpreter's
// exception left set.
bool text_argument(const Signature& signature,
                   std::size_t index,
                   PyObject* value,
                   std::string_view& text) {
    if (!PyUnicode_Check(value)) {
        // If the type name itself cannot be had, that exception is left in place of the TypeError.
        PyRef type_name = PyRef::steal(PyType_GetName(Py_TYPE(value)));
        if (!type_name) {
            return false;
        }
        PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be str, not %U",
                     signature.qualified_name, signature.parameters[index], type_name.get());
        return false;
    }
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(value, &size);
    if (data == nullptr) {
        return false;
    }
    text = std::string_view(data, static_cast<std::size_t>(size));
    return true;
}

}  // namespace kestravo::python_binding
