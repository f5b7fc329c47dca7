#pragma once

// Passwords kept outside the configuration: in an environment variable (`password_env`) or in
// a file of their own (`password_file`), so that the configuration itself can be shared,
// committed or printed.

#include "util/secret_text.hpp"

#include <expected>
#include <string>

namespace kestravo_core::config {

/// The value of the environment variable `name`, or why there is none. Read once, when the
/// configuration is resolved.
std::expected<util::SecretText, std::string> password_from_env(const std::string& name);

/// The first line of the file at `path` (its line break dropped), or why it cannot be had.
/// As OpenSSH treats a private key, a file of ours that others may read or write is refused:
/// whatever it holds may already be known.
std::expected<util::SecretText, std::string> password_from_file(const std::string& path);

}  // namespace kestravo_core::config
