#pragma once

#include <string>

namespace kestravo_core::util {

/// A random version-4 UUID in lower-case hyphenated form.
std::string new_uuid_v4();

}  // namespace kestravo_core::util
