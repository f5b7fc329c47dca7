#pragma once

#include "util/system_error_text.hpp"

namespace kestravo_core::devices::transport::ssh {

using util::system_error_text;

}  // namespace kestravo_core::devices::transport::ssh
