/*
 * Turns error texts into Python exceptions, escaping every byte that starts no valid UTF-8
 * sequence, so that building the message `str` never fails on decoding. `valid_sequence_at` checks
 * one sequence. `valid_utf8` rewrites a whole text with it, and `text_to_str` scans first and
 * copies only when it must. The raise helpers build on `text_to_str`. `create_internal_error_type`
 * must run before `raise_internal_error` is used.
 */
#include "python_binding/raise_error.hpp"

#include "util/escaping.hpp"

#include <cstdint>
#include <exception>
#include <new>

namespace kestravo::python_binding {
namespace {

// Created at module execution and kept for the process's life; deliberately not a module
// attribute: callers are not meant to catch it.
PyObject* g_internal_error = nullptr;

// Length of the valid UTF-8 sequence starting at `at`, or 0 when the byte there starts none.
std::size_t valid_sequence_at(std::string_view text, std::size_t at) {
    // The bytes are cast to unsigned so that comparisons against 0x80 and above hold where `char`
    // is signed.
    auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
    std::uint8_t lead = byte(at);
    if (lead < 0x80) {
        return 1;
    }
    std::size_t length = 0;
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    // 0xC0 and 0xC1 are left out because they could only begin overlong forms; continuation bytes
    // and 0xF5 to 0xFF used as leads fall to the final branch.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;   // no overlong forms
        high = lead == 0xED ? 0x9F : 0xBF;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;  // nothing past U+10FFFF
    } else {
        return 0;
    }
    // Only the second byte has a narrowed range. For example, "\xE0\x80\x80" sets `low` to 0xA0,
    // and 0x80 is below it, so 0 is returned; for "\xED\xA0\x80", 0xA0 is above `high` (0x9F).
    if (at + length > text.size() || byte(at + 1) < low || byte(at + 1) > high) {
        return 0;
    }
    // The size check above already covers these indexes.
    for (std::size_t k = 2; k < length; ++k) {
        if (byte(at + k) < 0x80 || byte(at + k) > 0xBF) {
            return 0;
        }
    }
    return length;
}

}  // namespace

// For example, "a\xC3" keeps 'a'. 0xC3 would need two bytes but only one is left, so it is
// escaped.
std::string valid_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t length = valid_sequence_at(text, i);
        if (length == 0) {
            // Only one byte is escaped before scanning resumes, so a valid sequence that follows a
            // bad lead byte is kept.
            kestravo_core::util::append_escaped_bytes(out, text.substr(i, 1));
            ++i;
        } else {
            out.append(text, i, length);
            i += length;
        }
    }
    return out;
}

// The first pass only checks. Valid text is converted straight from its own bytes, while the first
// invalid byte makes `valid_utf8` rewrite the whole text from its start. The explicit size lets
// NUL bytes through.
PyObject* text_to_str(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t length = valid_sequence_at(text, i);
        if (length == 0) {
            std::string escaped = valid_utf8(text);
            return PyUnicode_FromStringAndSize(escaped.data(),
                                               static_cast<Py_ssize_t>(escaped.size()));
        }
        i += length;
    }
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* raise_with_text(PyObject* type, std::string_view text) {
    PyObject* message = text_to_str(text);
    // When the `str` cannot be made, its own exception (e.g. MemoryError) stays set instead.
    if (message != nullptr) {
        PyErr_SetObject(type, message);
        Py_DECREF(message);
    }
    return nullptr;
}

PyObject* new_exception(PyObject* type, std::string_view text) {
    PyObject* message = text_to_str(text);
    if (message == nullptr) {
        return nullptr;
    }
    PyObject* exception = PyObject_CallFunctionObjArgs(type, message, nullptr);
    Py_DECREF(message);
    return exception;
}

PyObject* raise_object(PyObject* exception) {
    // Raised under the object's own type, so a subclass keeps its type; the caller's reference
    // stays borrowed.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception)), exception);
    return nullptr;
}

int create_internal_error_type() {
    // A later call reuses the existing type and returns 0.
    if (g_internal_error != nullptr) {
        return 0;
    }
    g_internal_error = PyErr_NewExceptionWithDoc(
        "kestravo.InternalError",
        "A broken internal invariant of kestravo. Not an `Exception`: do not catch it.",
        PyExc_BaseException, nullptr);
    return g_internal_error != nullptr ? 0 : -1;
}

PyObject* raise_internal_error(std::string_view text) {
    return raise_with_text(g_internal_error, text);
}

// Rethrows the active exception to choose the Python type; with no active exception, `throw;`
// calls `std::terminate`.
PyObject* raise_from_current_exception() noexcept {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    } catch (const std::exception& failure) {
        try {
            return raise_internal_error(failure.what());
        } catch (...) {
            return PyErr_NoMemory();  // only building the message can throw, and only this
        }
    } catch (...) {
        return raise_internal_error("unexpected C++ exception");
    }
}

}  // namespace kestravo::python_binding
