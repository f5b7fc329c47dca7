/*
 * Runs the Python recorder simulator as a child process joined by two pipes. start spawns it,
 * reads the single JSON line it prints as its report, and keeps that report for the device, port
 * and silent_port lookups. counters writes a one-line request to the child's stdin and reads one
 * reply line from its stdout, so requests go one at a time. The destructor closes the child's
 * stdin, which ends it, then reaps it and kills it if it lingers. The free helpers give the
 * checkout's root and count this process's open descriptors.
 */
#include "sim_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <vector>

// POSIX leaves this declaration to the program; start copies the inherited environment from it for
// the child.
extern char** environ;

namespace kestravo_test {
namespace {

/// Reads one line from `fd`, waiting at most `limit`. Empty on end of file or time-out.
std::string read_line(int fd, std::chrono::milliseconds limit) {
    // The deadline is fixed once, so time spent on bytes already read counts against the limit.
    const auto end = std::chrono::steady_clock::now() + limit;
    std::string line;
    char c = 0;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            // Bytes of a line that did not finish before the deadline are dropped.
            return {};
        }
        pollfd poll_fd{fd, POLLIN, 0};
        // A poll that times out or fails loops back to the deadline check instead of returning at
        // once.
        if (::poll(&poll_fd, 1, static_cast<int>(left.count())) <= 0) {
            continue;
        }
        // One byte per read, so nothing past the newline is consumed and the next reply stays in
        // the pipe for the next call.
        const ssize_t n = ::read(fd, &c, 1);
        if (n <= 0) {
            return {};
        }
        if (c == '\n') {
            return line;
        }
        line += c;
    }
}

}  // namespace

std::string repository_root() {
#ifdef KESTRAVO_SOURCE_DIR
    // A compiler cache with a base directory makes __FILE__ relative to the build directory.
    return KESTRAVO_SOURCE_DIR;
#else
    // tests/core/devices/transport/ssh/<this file>
    std::filesystem::path here(__FILE__);
    // Six steps up from tests/core/devices/transport/ssh/sim_process.cpp: ssh, transport, devices,
    // core, tests, then the root.
    return here.parent_path()
        .parent_path()
        .parent_path()
        .parent_path()
        .parent_path()
        .parent_path()
        .string();
#endif
}

std::size_t open_fd_count() {
    std::size_t count = 0;
    // The count includes the descriptor the iterator itself holds open; that is the same in every
    // call, so counts taken before and after still compare.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++count;
    }
    return count;
}

std::unique_ptr<SimProcess> SimProcess::start(const nlohmann::json& spec, std::string& why_not) {
    int to_child[2];
    int from_child[2];
    // O_CLOEXEC keeps all four pipe ends out of the child; only the dup2 copies on its stdin and
    // stdout survive the spawn.
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) {
        why_not = "cannot create pipes";
        return nullptr;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);

    // The simulator is run from the checkout, so this suite needs no installed kestravo.
    std::vector<std::string> environment;
    std::string python_path = "PYTHONPATH=" + repository_root() + "/python_sdk/src";
    // Every inherited variable passes through except PYTHONPATH, whose value is appended after the
    // checkout's source directory so that directory is searched first; substr(11) skips
    // "PYTHONPATH=".
    for (char** variable = environ; *variable != nullptr; ++variable) {
        std::string text(*variable);
        if (text.rfind("PYTHONPATH=", 0) == 0) {
            python_path += ":" + text.substr(11);
        } else {
            environment.push_back(std::move(text));
        }
    }
    environment.push_back(python_path);
    std::vector<char*> envp;
    for (auto& text : environment) {
        envp.push_back(text.data());
    }
    envp.push_back(nullptr);

    std::string spec_text = spec.dump();
    std::vector<std::string> arguments{"python3", "-m", "kestravo_sim", "--serve-test-config",
                                       spec_text};
    std::vector<char*> argv;
    for (auto& text : arguments) {
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);

    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, "python3", &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    // The parent's copies of the child's ends are already closed, so once the child exits a read
    // on from_child[0] sees end of file instead of blocking.
    if (spawned != 0) {
        ::close(to_child[1]);
        ::close(from_child[0]);
        why_not = "python3 cannot be started";
        return nullptr;
    }
    // From here the destructor owns the pid and both descriptors, so returning null below still
    // closes stdin and reaps the child.
    std::unique_ptr<SimProcess> process(new SimProcess(pid, to_child[1], from_child[0]));
    const std::string line = read_line(process->stdout_, std::chrono::seconds(60));
    if (line.empty()) {
        why_not =
            "the simulator did not start (python3 -m kestravo_sim needs asyncssh; see its stderr)";
        return nullptr;
    }
    process->report_ = nlohmann::json::parse(line);
    return process;
}

SimProcess::~SimProcess() {
    ::close(stdin_);
    // Up to 200 checks 50 ms apart, about 10 s, for the child to exit on its own once stdin is
    // closed; only then is it killed and waited for.
    for (int i = 0; i < 200; ++i) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            ::close(stdout_);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(stdout_);
}

const nlohmann::json& SimProcess::device(const std::string& id) const {
    // Linear search by id; an unknown id throws instead of returning an empty object.
    for (const auto& entry : report_.at("devices")) {
        if (entry.at("id") == id) {
            return entry;
        }
    }
    throw std::out_of_range("no simulated device " + id);
}

std::uint16_t SimProcess::port(const std::string& id) const {
    return device(id).at("port").get<std::uint16_t>();
}

nlohmann::json SimProcess::counters(const std::string& id) const {
    const std::string command = "counters " + id + "\n";
    // The whole command must go in one write; a short or failed write means the child's stdin is
    // gone.
    if (::write(stdin_, command.data(), command.size()) != static_cast<ssize_t>(command.size())) {
        throw std::runtime_error("the simulator is gone");
    }
    // Only one request is ever in flight, so the next line on stdout is its answer.
    const std::string line = read_line(stdout_, std::chrono::seconds(30));
    if (line.empty()) {
        throw std::runtime_error("the simulator did not answer");
    }
    return nlohmann::json::parse(line);
}

std::uint16_t SimProcess::silent_port(std::size_t index) const {
    return report_.at("silent_ports").at(index).get<std::uint16_t>();
}

}  // namespace kestravo_test
