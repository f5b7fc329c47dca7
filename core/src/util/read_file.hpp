#pragma once

#include <expected>
#include <string>

namespace kestravo_core::util {

/// The whole file, or the errno that stopped reading it (EINVAL for a path holding a NUL
/// byte, which no file name can). The text may be secret: no buffer it passes through is
/// left behind unzeroed, so the caller's wipe of the result is the only one needed.
std::expected<std::string, int> read_file(const std::string& path);

}  // namespace kestravo_core::util
