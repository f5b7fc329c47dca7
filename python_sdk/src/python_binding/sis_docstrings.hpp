/*
 * Holds the Python-visible docstrings of the `Sis` type and of each method as compile-time C
 * strings. sis.cpp puts `k_sis` in the type's doc slot and each method text in its method-table
 * entry.
 */
#pragma once

// Docstrings of `Sis`. The first line of each method's text is its signature, followed by
// "--" and an empty line, so that `inspect.signature` works on the built-in methods.
namespace kestravo::python_binding::docstrings {

// This text fills the type's doc slot, not a method's, so it has no signature line: it describes
// the type rather than a call.
inline constexpr const char* k_sis =
    "A pool of Extron devices, addressable from Python by id.\n"
    "\n"
    "The session's parts (keepalive, registry, runtime) are optional fields so that\n"
    "`close` can tear the session down deterministically while the interpreter is\n"
    "still alive, instead of leaving a live multi-threaded runtime and warm SSH\n"
    "sessions to be destroyed during interpreter finalisation, where a worker\n"
    "thread logging into the finalising interpreter would crash the process.\n"
    "\n"
    "Declaration order drives destruction without `close`: the keepalive goes\n"
    "first, so that its background tasks are aborted before the registry goes,\n"
    "and the registry goes before the runtime, so that the SSH connections close\n"
    "while the I/O reactor is still running.\n"
    "\n"
    "Weak references are enabled so that a weak reference can be handed to an\n"
    "`atexit` hook: even a bare `Sis.from_toml(...)` with no `with` and no\n"
    "`close` is torn down before finalisation, and the hook does not keep the\n"
    "session alive.";

// Python strips the `from_file(path)` line from `__doc__` and exposes it as `__text_signature__`.
// Its one parameter matches the `path` name the constructors bind.
inline constexpr const char* k_from_file =
    "from_file(path)\n--\n\n"
    "Build a session from a config file, choosing the reader from the extension\n"
    "(`.toml`, `.json`, `.yaml`/`.yml`).\n"
    "\n"
    "Devices are connected lazily, on their first command, by default. Any device\n"
    "marked `eager` in the config is connected at once and kept warm by a\n"
    "background SIS keepalive, which also retries the connection every\n"
    "`eager_retry_secs` whenever the device is cold (unreachable at startup or\n"
    "dropped since).";

// It has the same parameter list as `from_file`, and in session construction both go through
// `from_path` to the one loader, which picks the reader by extension.
inline constexpr const char* k_from_toml =
    "from_toml(path)\n--\n\n"
    "Build a session from a config file.\n"
    "\n"
    "Kept for backwards compatibility: it is exactly `from_file` under an older\n"
    "name, so it accepts every supported extension, not only `.toml`.";

// `config` is the single parameter `sis_from_config` binds. A mapping that fails to resolve raises
// `ValueError` there, carrying the resolver's message.
inline constexpr const char* k_from_config =
    "from_config(config)\n--\n\n"
    "Build a session from an already parsed mapping shaped like the config file:\n"
    "a `defaults` table plus a `device` list.\n"
    "\n"
    "The caller may parse the bytes with any library (INI, XML, a database row,\n"
    "environment variables) and pass the resulting `dict`. The mapping is\n"
    "deserialized into the raw config and resolved by the same resolution that\n"
    "every file loader ends in. Connection behaviour matches `from_file`.";

// `$self` marks the bound instance, so `inspect.signature` of a bound method shows no parameters
// here.
inline constexpr const char* k_ids =
    "ids($self)\n--\n\n"
    "The ids of every configured device.";

inline constexpr const char* k_groups =
    "groups($self)\n--\n\n"
    "The ids of every configured device group.";

// A device listed twice in a group is returned twice, so the list can be longer than the set of
// devices it reaches.
inline constexpr const char* k_members =
    "members($self, target)\n--\n\n"
    "The device ids a target addresses, in the order a call addresses them: a\n"
    "group's members as configured (a device listed twice is listed twice), or a\n"
    "device's own id in a list of one.\n"
    "\n"
    "An id that names neither raises the same `ValueError` as a call.";

inline constexpr const char* k_query =
    "query($self, target, name)\n--\n\n"
    "Read a built-in field (for example `firmware` or `ssh_port`) from a device\n"
    "or a group.\n"
    "\n"
    "Against a group it returns a `dict` mapping each member's id to its value;\n"
    "against a single device it returns the value itself.\n"
    "\n"
    "When a group member fails, the `RuntimeError` names every failed member and\n"
    "carries `values` (member id -> value, for the members that answered) and\n"
    "`errors` (member id -> message, for those that did not).";

inline constexpr const char* k_command =
    "command($self, target, name)\n--\n\n"
    "Run a recorder command (`start`, `stop` or `pause`) on a device or a group.\n"
    "\n"
    "Against a group every member receives the command at once and the result is\n"
    "a `dict` of each member's reply; against a single device it is that one\n"
    "reply.";

inline constexpr const char* k_register =
    "register($self, target, name, value)\n--\n\n"
    "Write `value` into a metadata register (for example `title`) on a device or\n"
    "a group.\n"
    "\n"
    "The device truncates the value at its own length limit. Against a group it\n"
    "returns a `dict` of each member's echoed reply.";

// `close` needs exclusive access. If another method holds shared access at that moment, the call
// raises `RuntimeError` with "Already borrowed" instead of waiting.
inline constexpr const char* k_close =
    "close($self)\n--\n\n"
    "Close every SSH connection, then shut the session runtime down, in that\n"
    "order, while the interpreter is still alive.\n"
    "\n"
    "The interpreter lock is released for the whole time, so the runtime's worker\n"
    "threads can go on logging while they wind down. Idempotent: a second call,\n"
    "or a call after a `with` block, does nothing; any other method used\n"
    "afterwards raises `RuntimeError`.";

// `sis_enter` returns a new reference to the same object, so `with ... as s` binds the session
// itself.
inline constexpr const char* k_enter =
    "__enter__($self)\n--\n\n"
    "Enter a `with` block; the session is returned unchanged.";

// The three names match the `parameters` array `sis_exit` binds. It never reads them and closes
// the session whatever they hold.
inline constexpr const char* k_exit =
    "__exit__($self, _exc_type, _exc_value, _traceback)\n--\n\n"
    "Leave a `with` block and close the session.\n"
    "\n"
    "Returns `False`, so any exception in flight goes on propagating.";

}  // namespace kestravo::python_binding::docstrings
