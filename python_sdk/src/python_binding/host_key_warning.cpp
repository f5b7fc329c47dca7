#include "python_binding/host_key_warning.hpp"

#include <string>

namespace kestravo::python_binding {
namespace {

PyObject* g_category = nullptr;

}  // namespace

int add_host_key_warning(PyObject* module) {
    if (g_category == nullptr) {
        // A category of our own, as urllib3 has for unverified TLS: users silence it with the
        // warnings filter they already know, without hiding anyone else's warnings.
        g_category = PyErr_NewExceptionWithDoc(
            "kestravo.UncheckedHostKeyWarning",
            "A session has devices whose SSH host keys are not checked (no `known_hosts`).",
            PyExc_UserWarning, nullptr);
        if (g_category == nullptr) {
            return -1;
        }
    }
    return PyModule_AddObjectRef(module, "UncheckedHostKeyWarning", g_category);
}

int warn_unchecked_host_keys(const kestravo_core::config::ResolvedConfig& config) {
    std::size_t unchecked = 0;
    for (const auto& device : config.devices) {
        if (!device.known_hosts) {
            ++unchecked;
        }
    }
    if (unchecked == 0) {
        return 0;
    }
    const std::string message =
        std::to_string(unchecked) + " of " + std::to_string(config.devices.size()) +
        (config.devices.size() == 1 ? " device has" : " devices have") +
        " no `known_hosts`: their SSH host keys are not checked, so the password goes to "
        "whatever answers at their address. Set `known_hosts` (in [defaults] or per device) to "
        "an OpenSSH known_hosts file, for example one filled by `ssh-keyscan -p PORT HOST`.";
    // Level 1: the line of the caller that built the session.
    return PyErr_WarnEx(g_category, message.c_str(), 1);
}

}  // namespace kestravo::python_binding
