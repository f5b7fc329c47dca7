// A known_hosts file checked against a real host key. The key comes from one handshake with
// the recorder simulator at start-up (the check needs a session that has seen a key); each
// input is written to a file and checked as a dial would check it.
#include "devices/transport/ssh/known_hosts.hpp"
#include "devices/transport/ssh/library.hpp"
#include "devices/transport/ssh/sim_process.hpp"

#include <libssh2.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

namespace {

struct Peer {
    std::unique_ptr<kestravo_test::SimProcess> sim;
    int socket = -1;
    LIBSSH2_SESSION* session = nullptr;
    std::uint16_t port = 0;
    std::string path;
};

Peer* g_peer = nullptr;

[[noreturn]] void give_up(const std::string& why) {
    std::fprintf(stderr, "known_hosts target cannot start: %s\n", why.c_str());
    std::exit(2);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kestravo_core::devices::transport::ssh::initialize_library();
    auto* peer = new Peer;
    std::string why_not;
    peer->sim = kestravo_test::SimProcess::start(
        nlohmann::json{{"devices", nlohmann::json::array({{{"id", "keyed"}}})}}, why_not);
    if (!peer->sim) {
        give_up(why_not);
    }
    peer->port = peer->sim->port("keyed");
    peer->socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(peer->port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(peer->socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        give_up("cannot connect to the simulator");
    }
    peer->session = libssh2_session_init();
    if (peer->session == nullptr || libssh2_session_handshake(peer->session, peer->socket) != 0) {
        give_up("the SSH handshake failed");
    }
    // Each input is a file written and read back: on a disk-backed /tmp that file, not the
    // check, is what an execution costs.
    const char* directory = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    peer->path =
        std::string(directory) + "/kestravo-known-hosts-fuzz-" + std::to_string(::getpid());
    g_peer = peer;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    {
        std::ofstream file(g_peer->path, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    // Both names: the listed form for this port, and plain port 22.
    for (std::uint16_t port : {g_peer->port, std::uint16_t{22}}) {
        auto checked = kestravo_core::devices::transport::ssh::check_known_host(
            g_peer->session, "127.0.0.1", port, g_peer->path);
        if (!checked && checked.error().find("127.0.0.1") == std::string::npos) {
            std::fprintf(stderr, "a refusal that does not name the host: %s\n",
                         checked.error().c_str());
            std::abort();
        }
    }
    return 0;
}
