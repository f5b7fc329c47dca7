#pragma once

#include <string>

namespace kestravo_core::devices::transport::ssh {

/// The system's description of an errno value, with the number: "Connection refused (os
/// error 111)".
std::string system_error_text(int error_number);

}  // namespace kestravo_core::devices::transport::ssh
