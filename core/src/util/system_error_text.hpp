#pragma once

#include <string>

namespace kestravo_core::util {

/// The system's description of an errno value, with the number: "Connection refused (os
/// error 111)".
std::string system_error_text(int error_number);

}  // namespace kestravo_core::util
