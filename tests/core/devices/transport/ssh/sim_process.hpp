#pragma once

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

namespace kestravo_test {

/// The recorder simulator (`python3 -m kestravo_sim --serve-test-config`) as a child process. It
/// serves until its standard input closes, so it never outlives the test binary.
class SimProcess {
public:
    /// Starts the simulator with `spec` (device behaviours) and waits for its report of ports
    /// and host keys. Returns null with the reason when it cannot run (no python3 or asyncssh).
    static std::unique_ptr<SimProcess> start(const nlohmann::json& spec, std::string& why_not);
    ~SimProcess();
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    /// The whole report: {"devices": [{"id", "port", "public_key", "known_hosts_line",
    /// "known_hosts_hashed_line"}], "silent_ports": [...], "stranger_key": "..."}.
    const nlohmann::json& report() const { return report_; }
    const nlohmann::json& device(const std::string& id) const;
    std::uint16_t port(const std::string& id) const;
    std::uint16_t silent_port(std::size_t index = 0) const;
    /// What the device has seen so far: connections, password_attempts, kbdint_responses,
    /// authentications, shells, instructions.
    nlohmann::json counters(const std::string& id) const;

private:
    SimProcess(pid_t pid, int stdin_fd, int stdout_fd)
        : pid_(pid), stdin_(stdin_fd), stdout_(stdout_fd) {}
    pid_t pid_;
    int stdin_;
    int stdout_;
    nlohmann::json report_;
};

/// The repository's root, found from this file's location.
std::string repository_root();

/// How many descriptors this process has open.
std::size_t open_fd_count();

}  // namespace kestravo_test
