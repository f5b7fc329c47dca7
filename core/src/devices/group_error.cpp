/*
 * Renders a GroupError as one line: the group id, then each failed member's id with its error
 * message, separated by semicolons.
 */
#include "devices/group_error.hpp"

namespace kestravo_core::devices {

std::string GroupError::message() const {
    std::string text = "group `" + group + "`: ";
    bool first = true;
    for (const auto& [member, error] : failures) {
        if (!first) {
            text += "; ";
        }
        first = false;
        text += "`" + member + "`: " + error.message();
    }
    return text;
}

}  // namespace kestravo_core::devices
