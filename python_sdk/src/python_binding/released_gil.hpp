#pragma once

#include <Python.h>

namespace kestravo::python_binding {

/// Releases the interpreter lock for its lifetime. Unlike the Py_BEGIN/END_ALLOW_THREADS
/// pair, the lock is taken back however the scope ends, an exception included.
class ReleasedGil {
public:
    ReleasedGil() noexcept : state_(PyEval_SaveThread()) {}
    ~ReleasedGil() { PyEval_RestoreThread(state_); }
    ReleasedGil(const ReleasedGil&) = delete;
    ReleasedGil& operator=(const ReleasedGil&) = delete;

private:
    PyThreadState* state_;
};

}  // namespace kestravo::python_binding
