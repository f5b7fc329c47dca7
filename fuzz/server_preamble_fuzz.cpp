// What a server sends before the key exchange, read in pieces and described as a failed
// handshake would describe it: no crash, no unbounded growth, the same reading for every
// split, and a message of bounded length whatever the bytes.
//
// Input: byte 0 seeds the piece sizes and picks how the connection ended, the rest is what
// the server sent.
#include "devices/transport/ssh/handshake_failure.hpp"
#include "devices/transport/ssh/server_preamble.hpp"

#include <libssh2.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

using kestravo_core::devices::transport::ssh::AlgorithmOffer;
using kestravo_core::devices::transport::ssh::ConnectFailure;
using kestravo_core::devices::transport::ssh::describe_handshake_failure;
using kestravo_core::devices::transport::ssh::ServerPreamble;

const AlgorithmOffer k_ours{{"curve25519-sha256", "diffie-hellman-group14-sha1"},
                            {"ssh-ed25519", "ssh-rsa"},
                            {"aes128-ctr", "aes256-gcm@openssh.com"},
                            {"hmac-sha2-256"},
                            {"none"}};

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "server preamble: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const unsigned seed = data[0];
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

    ServerPreamble whole;
    whole.feed(bytes);
    ServerPreamble pieces;
    std::size_t at = 0;
    unsigned step = seed;
    while (at < bytes.size()) {
        step = step * 1103515245U + 12345U;
        const std::size_t n = std::min<std::size_t>(1 + (step >> 16) % 97, bytes.size() - at);
        pieces.feed(bytes.substr(at, n));
        at += n;
    }
    if (whole.done() != pieces.done() || whole.first_line() != pieces.first_line() ||
        whole.version_line() != pieces.version_line() ||
        whole.unfinished_line() != pieces.unfinished_line() ||
        whole.kexinit().has_value() != pieces.kexinit().has_value()) {
        fail("a split read differs from the whole");
    }
    if (whole.kexinit() && whole.kexinit()->lists != pieces.kexinit()->lists) {
        fail("a split read differs from the whole");
    }
    if (whole.unfinished_line().size() > ServerPreamble::k_line_limit + 2) {
        fail("an unfinished line grew past the line limit");
    }

    static constexpr ServerPreamble::Ending k_endings[] = {ServerPreamble::Ending::Open,
                                                           ServerPreamble::Ending::Closed,
                                                           ServerPreamble::Ending::Reset};
    whole.end(k_endings[seed % 3]);
    const std::string message =
        describe_handshake_failure(whole, k_ours,
                                   ConnectFailure::ssh(LIBSSH2_ERROR_KEX_FAILURE, "kex failed"))
            .message();
    // Our offer plus at most the shown part of theirs (each byte escaped to four at most).
    if (message.empty() || message.size() > 2000) {
        fail("message empty or unbounded");
    }
    return 0;
}
