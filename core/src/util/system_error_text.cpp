/*
 * Builds an errno message from the standard library's system-category text, followed by the
 * number.
 */
#include "util/system_error_text.hpp"

#include <system_error>

namespace kestravo_core::util {

std::string system_error_text(int error_number) {
    return std::system_category().message(error_number) + " (os error " +
           std::to_string(error_number) + ")";
}

}  // namespace kestravo_core::util
