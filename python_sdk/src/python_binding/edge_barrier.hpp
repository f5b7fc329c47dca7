#pragma once

#include "python_binding/raise_error.hpp"

#include <Python.h>

#include <cstddef>
#include <string_view>

/// The one barrier between CPython and C++ at every entry from Python: no C++ exception
/// unwinds through the interpreter's frames. `std::bad_alloc` becomes `MemoryError`, anything
/// else `kestravo.InternalError`, and the calling thread holds the interpreter lock again
/// before the exception is set, even when the failing code had released it.
namespace kestravo::python_binding {

/// A name fixed at compile time, so each wrapped entry knows what it is called.
template <std::size_t N>
struct EntryName {
    char text[N];
    constexpr EntryName(const char (&name)[N]) {  // NOLINT(google-explicit-constructor)
        for (std::size_t i = 0; i < N; ++i) {
            text[i] = name[i];
        }
    }
    constexpr std::string_view view() const { return std::string_view(text, N - 1); }
};

namespace edge {

/// The entry chosen by the test hook (read once at module execution), or null: the only
/// cost on the shipped path is one load and compare.
extern const char* g_injected_entry;

/// Reads the test hook: `KESTRAVO_TEST_FAIL_ALLOC=<entry>[:internal|:released]` makes that
/// entry throw `std::bad_alloc` (or a plain `std::runtime_error` for `internal`; `released`
/// throws after letting go of the interpreter lock, as a failure inside a blocking wait
/// would). Test-only; the shipped module behaves the same with the variable unset.
void read_test_hook();

/// Throws as the test hook asks if it names `entry`.
void inject_failure(std::string_view entry);

/// The catch block shared by every entry: takes the interpreter lock back if the failing
/// code had released it, then raises the exception's Python form.
PyObject* escape(void) noexcept;

/// For entries that cannot raise (deallocation): reports the failure as unraisable.
void escape_unraisable(PyObject* object) noexcept;

}  // namespace edge

/// Wraps a METH_FASTCALL | METH_KEYWORDS method.
template <auto Method, EntryName Name>
PyObject* guarded(PyObject* self,
                  PyObject* const* args,
                  Py_ssize_t nargs,
                  PyObject* kwnames) noexcept {
    try {
        if (edge::g_injected_entry != nullptr) [[unlikely]] {
            edge::inject_failure(Name.view());
        }
        return Method(self, args, nargs, kwnames);
    } catch (...) {
        return edge::escape();
    }
}

/// Wraps a getter (`getter` slot of a PyGetSetDef).
template <auto Getter, EntryName Name>
PyObject* guarded_getter(PyObject* self, void* closure) noexcept {
    try {
        if (edge::g_injected_entry != nullptr) [[unlikely]] {
            edge::inject_failure(Name.view());
        }
        return Getter(self, closure);
    } catch (...) {
        return edge::escape();
    }
}

/// Wraps a unary slot returning an object (`tp_repr`).
template <auto Slot, EntryName Name>
PyObject* guarded_unary(PyObject* self) noexcept {
    try {
        if (edge::g_injected_entry != nullptr) [[unlikely]] {
            edge::inject_failure(Name.view());
        }
        return Slot(self);
    } catch (...) {
        return edge::escape();
    }
}

/// Wraps a `tp_dealloc` slot, which cannot raise: a failure is reported as unraisable.
template <auto Dealloc>
void guarded_dealloc(PyObject* self) noexcept {
    try {
        Dealloc(self);
    } catch (...) {
        edge::escape_unraisable(nullptr);
    }
}

}  // namespace kestravo::python_binding
