#pragma once

#include <Python.h>

namespace kestravo::python_binding {

/// Makes Python's `logging` the process-wide sink of the tracing facade, with the DEBUG
/// ceiling. Call once, from the module's execution step, with the interpreter lock held.
///
/// Returns 0, or -1 with an `ImportError` set: "Failed to initialize python logging" when
/// `logging` cannot be imported, or a message saying that the bridge is already installed
/// when this process has installed a sink before (a second execution of the module).
///
/// Records reach a logger named after their target ("::" turned into "."). Each name's logger
/// and the most verbose level it had enabled when its first record was handed on are cached
/// for the life of the process, so a record below that level is dropped without the
/// interpreter lock. A handler that raises is reported through `sys.unraisablehook`. Once
/// the interpreter starts to finalise (after the exit hooks of live sessions have run),
/// records are dropped.
int install_logging_bridge();

}  // namespace kestravo::python_binding
