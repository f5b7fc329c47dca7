#pragma once

#include <libssh2.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kestravo_core::devices::transport::ssh {

/// The name OpenSSH lists (`host`, `port`) under: `host` for port 22, `[host]:port` otherwise.
std::string known_hosts_name(const std::string& host, std::uint16_t port);

/// The content of the known_hosts file at `path`, read once for a dial: the host key
/// preference and the check both use it. Fails with a message that names the host and the
/// file.
std::expected<std::string, std::string> read_known_hosts(const std::string& host,
                                                         std::uint16_t port,
                                                         const std::string& path);

/// Checks the host key the session received in its handshake against an OpenSSH known_hosts
/// file, plain and hashed (`|1|`) entries alike. The name looked up is `host` for port 22 and
/// `[host]:port` otherwise, as OpenSSH writes it. Lines with a marker (`@cert-authority`,
/// `@revoked`) and lines libssh2 cannot parse are not trusted. The file is only read.
/// Fails with a message that names the host and the file.
std::expected<void, std::string> check_known_host(LIBSSH2_SESSION* session,
                                                  const std::string& host,
                                                  std::uint16_t port,
                                                  const std::string& path);

/// As above, with the file's `content` already read.
std::expected<void, std::string> check_known_host(LIBSSH2_SESSION* session,
                                                  const std::string& host,
                                                  std::uint16_t port,
                                                  const std::string& path,
                                                  std::string_view content);

}  // namespace kestravo_core::devices::transport::ssh
