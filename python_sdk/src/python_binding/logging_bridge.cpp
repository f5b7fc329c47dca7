#include "python_binding/logging_bridge.hpp"

#include "python_binding/py_ref.hpp"
#include "tracing/device_scope.hpp"
#include "tracing/sink.hpp"
#include "tracing/targets.hpp"

#include <array>
#include <atomic>
#include <climits>
#include <memory>
#include <string>
#include <string_view>

namespace kestravo::python_binding {
namespace {

using kestravo_core::tracing::Callsite;
using kestravo_core::tracing::Level;
namespace targets = kestravo_core::tracing::targets;

// Cached level of a logger that had no level enabled: every record of its name is dropped.
constexpr int k_off = INT_MAX;
// The level of a logger not cached yet: every record is handed towards Python.
constexpr int k_not_cached = INT_MIN;

// The Python levels a logger is probed at, most verbose first.
constexpr int k_probe_levels[] = {5, 10, 20, 30, 40};

int python_level(Level level) noexcept {
    switch (level) {
        case Level::Error: return 40;
        case Level::Warn: return 30;
        case Level::Info: return 20;
        case Level::Debug: return 10;
        case Level::Trace: return 5;
    }
    return 40;
}

std::string dotted_name(std::string_view target) {
    std::string name;
    name.reserve(target.size());
    for (std::size_t i = 0; i < target.size(); ++i) {
        if (target.compare(i, 2, "::") == 0) {
            name += '.';
            ++i;
        } else {
            name += target[i];
        }
    }
    return name;
}

// Interpreter shutdown. `atexit` runs our hook after the exit hooks of the sessions (those are
// registered later, and `atexit` runs last-in first-out), so records of a closing session still
// reach Python. From then on the interpreter may begin to finalise at any moment, and a thread
// that asks for the interpreter lock during finalisation is torn down inside our code; so the
// hook raises the flag, then waits for records already past the flag to finish.
std::atomic<bool> g_finalizing{false};
std::atomic<int> g_in_flight{0};
thread_local int t_delivering = 0;

/// Counts one record handed towards the interpreter, unless shutdown has begun.
class InFlight {
public:
    InFlight() noexcept {
        // Both sides use sequentially consistent order: either this thread sees the flag, or
        // the hook sees this thread's count and waits for it.
        g_in_flight.fetch_add(1);
        admitted_ = !g_finalizing.load();
        ++t_delivering;
    }
    ~InFlight() {
        --t_delivering;
        g_in_flight.fetch_sub(1);
        if (g_finalizing.load()) {
            g_in_flight.notify_all();
        }
    }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
    bool admitted() const noexcept { return admitted_; }

private:
    bool admitted_;
};

PyObject* stop_logging_at_exit(PyObject*, PyObject*) {
    g_finalizing.store(true);
    // A record delivered by this very thread (a handler that runs the exit functions) is not
    // waited for.
    int own = t_delivering;
    Py_BEGIN_ALLOW_THREADS for (int n = g_in_flight.load(); n > own; n = g_in_flight.load()) {
        g_in_flight.wait(n);
    }
    Py_END_ALLOW_THREADS Py_RETURN_NONE;
}

PyMethodDef k_exit_hook_def = {
    "stop_logging_at_exit", stop_logging_at_exit, METH_NOARGS,
    "Stops handing kestravo's log records to Python before the interpreter finalises."};

/// Puts the thread's pending exception aside for the scope, and back afterwards.
class PendingExceptionAside {
public:
    PendingExceptionAside() noexcept { PyErr_Fetch(&type_, &value_, &traceback_); }
    ~PendingExceptionAside() { PyErr_Restore(type_, value_, traceback_); }
    PendingExceptionAside(const PendingExceptionAside&) = delete;
    PendingExceptionAside& operator=(const PendingExceptionAside&) = delete;

private:
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* traceback_ = nullptr;
};

/// What the bridge knows of one of our targets' Python logger. `level` is written once, after
/// `logger`, under the interpreter lock; readers without the lock look at `level` only.
struct TargetLogger {
    PyRef name;                            // the dotted logger name
    PyRef logger;                          // set with `level`
    std::atomic<int> level{k_not_cached};  // most verbose enabled Python level, or k_off
};

class PythonLoggingBridge final : public kestravo_core::tracing::Sink {
public:
    PythonLoggingBridge(std::array<PyRef, targets::all.size()> names,
                        PyRef get_logger,
                        PyRef is_enabled_for,
                        PyRef make_record,
                        PyRef handle,
                        PyRef empty_args,
                        PyRef device_id)
        : get_logger_(std::move(get_logger)),
          is_enabled_for_(std::move(is_enabled_for)),
          make_record_(std::move(make_record)),
          handle_(std::move(handle)),
          empty_args_(std::move(empty_args)),
          device_id_(std::move(device_id)) {
        for (std::size_t i = 0; i < names.size(); ++i) {
            loggers_[i].name = std::move(names[i]);
        }
    }

    bool wants(Level level, std::string_view target) noexcept override {
        if (level > Level::Debug || g_finalizing.load(std::memory_order_relaxed)) {
            return false;
        }
        const TargetLogger* known = find(target);
        // A target that is not ours is never cached, so it is always handed on.
        return known == nullptr ||
               python_level(level) >= known->level.load(std::memory_order_acquire);
    }

    void deliver(const Callsite& callsite, std::string_view text) noexcept override {
        if (callsite.level > Level::Debug) {
            return;
        }
        InFlight in_flight;
        if (!in_flight.admitted()) {
            return;
        }
        PyGILState_STATE gil = PyGILState_Ensure();
        {
            PendingExceptionAside aside;
            try {
                hand_on(callsite, text);
            } catch (...) {
                // Out of memory while building the name: the record is lost, nothing else.
            }
            // Anything the interpreter raised was reported in `hand_on`; never leave it set.
            if (PyErr_Occurred() != nullptr) {
                PyErr_WriteUnraisable(get_logger_.get());
            }
        }
        PyGILState_Release(gil);
    }

private:
    TargetLogger* find(std::string_view target) noexcept {
        const std::size_t index = targets::index_of(target);
        return index < loggers_.size() ? &loggers_[index] : nullptr;
    }

    // Steps after the lock is taken: take or get the logger, hand the record on if the logger
    // is enabled for it, and cache the logger with its level on its first record.
    void hand_on(const Callsite& callsite, std::string_view text) {
        TargetLogger* known = find(callsite.target);
        const bool cached = known != nullptr && known->level.load() != k_not_cached;
        PyRef name;
        PyRef logger;
        if (cached) {
            name = PyRef::borrow(known->name.get());
            logger = PyRef::borrow(known->logger.get());
        } else {
            if (known != nullptr) {
                name = PyRef::borrow(known->name.get());
            } else {
                std::string dotted = dotted_name(callsite.target);
                name = PyRef::steal(PyUnicode_FromStringAndSize(
                    dotted.data(), static_cast<Py_ssize_t>(dotted.size())));
                if (!name) {
                    return;
                }
            }
            logger =
                PyRef::steal(PyObject_CallFunctionObjArgs(get_logger_.get(), name.get(), nullptr));
            if (!logger) {
                PyErr_WriteUnraisable(get_logger_.get());
                return;
            }
        }

        int level = python_level(callsite.level);
        int enabled = is_enabled_for(logger.get(), level);
        if (enabled < 0) {
            PyErr_WriteUnraisable(logger.get());
        } else if (enabled == 1 &&
                   !handle_record(logger.get(), name.get(), level, callsite, text)) {
            // A handler or filter that raises is reported like any exception nobody can catch;
            // the code that logged must carry on.
            PyErr_WriteUnraisable(logger.get());
        }

        if (known != nullptr && !cached) {
            cache(*known, logger);
        }
    }

    // 1 enabled, 0 not, -1 with an exception set.
    int is_enabled_for(PyObject* logger, int level) {
        PyRef level_object = PyRef::steal(PyLong_FromLong(level));
        if (!level_object) {
            return -1;
        }
        PyRef answer = PyRef::steal(
            PyObject_CallMethodObjArgs(logger, is_enabled_for_.get(), level_object.get(), nullptr));
        return answer ? PyObject_IsTrue(answer.get()) : -1;
    }

    // makeRecord(name, level, pathname, lineno, msg, (), None), then handle(record).
    bool handle_record(PyObject* logger,
                       PyObject* name,
                       int level,
                       const Callsite& callsite,
                       std::string_view text) {
        PyRef level_object = PyRef::steal(PyLong_FromLong(level));
        PyRef pathname = PyRef::steal(PyUnicode_DecodeFSDefault(callsite.file));
        PyRef lineno = PyRef::steal(PyLong_FromUnsignedLong(callsite.line));
        // Fields are escaped or come from valid text; "replace" keeps a stray byte from
        // costing the whole record.
        PyRef message = PyRef::steal(
            PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
        if (!level_object || !pathname || !lineno || !message) {
            return false;
        }
        PyRef record = PyRef::steal(PyObject_CallMethodObjArgs(
            logger, make_record_.get(), name, level_object.get(), pathname.get(), lineno.get(),
            message.get(), empty_args_.get(), Py_None, nullptr));
        if (!record) {
            return false;
        }
        // The device whose work emitted the record, for filters and formatters: only records
        // that are handled pay for it.
        const std::string_view device = kestravo_core::tracing::DeviceScope::current();
        if (!device.empty()) {
            PyRef id = PyRef::steal(PyUnicode_DecodeUTF8(
                device.data(), static_cast<Py_ssize_t>(device.size()), "replace"));
            if (!id || PyObject_SetAttr(record.get(), device_id_.get(), id.get()) < 0) {
                return false;
            }
        }
        PyRef handled =
            PyRef::steal(PyObject_CallMethodObjArgs(logger, handle_.get(), record.get(), nullptr));
        return static_cast<bool>(handled);
    }

    // Records the logger with the most verbose level it enables now. A logger whose probe
    // raises is not cached, so the next record asks again.
    void cache(TargetLogger& target, const PyRef& logger) {
        int cached_level = k_off;
        for (int level : k_probe_levels) {
            int enabled = is_enabled_for(logger.get(), level);
            if (enabled < 0) {
                PyErr_WriteUnraisable(logger.get());
                return;
            }
            if (enabled == 1) {
                cached_level = level;
                break;
            }
        }
        // The probes may have let another thread cache this target meanwhile; the first wins.
        // Nothing from here on releases the interpreter lock.
        if (target.level.load() != k_not_cached) {
            return;
        }
        target.logger = logger;
        target.level.store(cached_level, std::memory_order_release);
    }

    PyRef get_logger_;
    PyRef is_enabled_for_;  // interned method names
    PyRef make_record_;
    PyRef handle_;
    PyRef empty_args_;
    PyRef device_id_;  // interned attribute name
    std::array<TargetLogger, targets::all.size()> loggers_;
};

// Raises `type` with `message`, chained from the exception currently set (its cause).
void raise_from_current(PyObject* type, const char* message) {
    PyObject* cause_type = nullptr;
    PyObject* cause = nullptr;
    PyObject* cause_traceback = nullptr;
    PyErr_Fetch(&cause_type, &cause, &cause_traceback);
    PyErr_NormalizeException(&cause_type, &cause, &cause_traceback);
    if (cause != nullptr && cause_traceback != nullptr) {
        PyException_SetTraceback(cause, cause_traceback);
    }
    Py_XDECREF(cause_type);
    Py_XDECREF(cause_traceback);

    PyErr_SetString(type, message);
    if (cause == nullptr) {
        return;
    }
    PyObject* error_type = nullptr;
    PyObject* error = nullptr;
    PyObject* error_traceback = nullptr;
    PyErr_Fetch(&error_type, &error, &error_traceback);
    PyErr_NormalizeException(&error_type, &error, &error_traceback);
    if (error != nullptr) {
        PyException_SetCause(error, cause);  // steals `cause`
    } else {
        Py_DECREF(cause);
    }
    PyErr_Restore(error_type, error, error_traceback);
}

}  // namespace

int install_logging_bridge() {
    PyRef logging = PyRef::steal(PyImport_ImportModule("logging"));
    PyRef get_logger;
    if (logging) {
        get_logger = PyRef::steal(PyObject_GetAttrString(logging.get(), "getLogger"));
    }
    if (!get_logger) {
        raise_from_current(PyExc_ImportError, "Failed to initialize python logging");
        return -1;
    }

    PyRef atexit = PyRef::steal(PyImport_ImportModule("atexit"));
    PyRef atexit_register;
    if (atexit) {
        atexit_register = PyRef::steal(PyObject_GetAttrString(atexit.get(), "register"));
    }
    PyRef exit_hook = PyRef::steal(PyCFunction_New(&k_exit_hook_def, nullptr));
    PyRef is_enabled_for = PyRef::steal(PyUnicode_InternFromString("isEnabledFor"));
    PyRef make_record = PyRef::steal(PyUnicode_InternFromString("makeRecord"));
    PyRef handle = PyRef::steal(PyUnicode_InternFromString("handle"));
    PyRef empty_args = PyRef::steal(PyTuple_New(0));
    PyRef device_id = PyRef::steal(PyUnicode_InternFromString("device_id"));
    if (!atexit_register || !exit_hook || !is_enabled_for || !make_record || !handle ||
        !empty_args || !device_id) {
        return -1;
    }
    std::array<PyRef, targets::all.size()> names;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string dotted = dotted_name(targets::all[i]);
        names[i] = PyRef::steal(
            PyUnicode_FromStringAndSize(dotted.data(), static_cast<Py_ssize_t>(dotted.size())));
        if (!names[i]) {
            return -1;
        }
    }

    // The bridge serves every thread until the process ends, so it is never destroyed.
    auto bridge = std::make_unique<PythonLoggingBridge>(
        std::move(names), std::move(get_logger), std::move(is_enabled_for), std::move(make_record),
        std::move(handle), std::move(empty_args), std::move(device_id));
    if (!kestravo_core::tracing::install_sink(*bridge, Level::Debug)) {
        PyErr_SetString(PyExc_ImportError,
                        "the kestravo logging bridge is already installed in this process; "
                        "the module can be initialised only once per process");
        return -1;
    }
    static PythonLoggingBridge* installed = nullptr;
    installed = bridge.release();
    (void)installed;

    PyRef registered =
        PyRef::steal(PyObject_CallFunctionObjArgs(atexit_register.get(), exit_hook.get(), nullptr));
    if (!registered) {
        // Without the exit hook the bridge cannot tell when finalisation starts; keep it
        // installed (it cannot be removed) but silent.
        g_finalizing.store(true);
        return -1;
    }
    return 0;
}

}  // namespace kestravo::python_binding
