// The text of a failed handshake: what the server's side of the exchange shows, or libssh2's
// own words when it shows nothing more.

#include "devices/transport/ssh/handshake_failure.hpp"

#include "kexinit_bytes.hpp"

#include <gtest/gtest.h>
#include <libssh2.h>

#include <string>

namespace {

using kestravo_core::devices::transport::ssh::AlgorithmOffer;
using kestravo_core::devices::transport::ssh::ConnectFailure;
using kestravo_core::devices::transport::ssh::describe_handshake_failure;
using kestravo_core::devices::transport::ssh::KexInit;
using kestravo_core::devices::transport::ssh::ServerPreamble;
using kestravo_test::kexinit_payload;
using kestravo_test::KexInitLists;
using kestravo_test::openssh_lists;
using kestravo_test::packet;

const AlgorithmOffer k_ours{
    {"curve25519-sha256", "diffie-hellman-group14-sha1", "ext-info-c"},
    {"ecdsa-sha2-nistp256", "ssh-ed25519", "ssh-rsa"},
    {"aes256-gcm@openssh.com", "aes128-ctr", "aes256-cbc"},
    {"hmac-sha2-256", "hmac-sha1"},
    {"none"},
};

// Starts from openssh_lists and replaces one list, so each case changes a single field of an
// otherwise matching offer, sent as a version line followed by one packet.
std::string with_kexinit(KexInit::List list, std::string names) {
    KexInitLists lists = openssh_lists();
    lists[list] = std::move(names);
    return "SSH-2.0-srv\r\n" + packet(kexinit_payload(lists));
}

TEST(HandshakeFailure, SaysWhatDidNotMatch) {
    using Ending = ServerPreamble::Ending;
    // Three library failures. The expectations show the library's own words used only when the
    // preamble shows nothing more, and a socket disconnect with the stream still Open reported as
    // a close before the version line.
    const ConnectFailure banner =
        ConnectFailure::ssh(LIBSSH2_ERROR_SOCKET_RECV, "Failed getting banner");
    const ConnectFailure kex =
        ConnectFailure::ssh(LIBSSH2_ERROR_KEX_FAILURE, "Unable to exchange encryption keys");
    const ConnectFailure peer_gone =
        ConnectFailure::ssh(LIBSSH2_ERROR_SOCKET_DISCONNECT, "connection closed by the peer");
    // A CBC cipher needs a MAC, and the only one offered is absent from ours, so a MAC mismatch is
    // reported.
    KexInitLists cbc_and_no_common_mac = openssh_lists();
    cbc_and_no_common_mac[KexInit::CipherToServer] = "aes256-cbc";
    cbc_and_no_common_mac[KexInit::MacToServer] = "hmac-sha2-512-etm@openssh.com";
    // GCM in both directions needs no MAC, so the foreign umac lists are no mismatch, and the case
    // expects the library's text unchanged.
    KexInitLists gcm_and_no_common_mac = openssh_lists();
    gcm_and_no_common_mac[KexInit::CipherToServer] = "aes256-gcm@openssh.com";
    gcm_and_no_common_mac[KexInit::CipherToClient] = "aes256-gcm@openssh.com";
    gcm_and_no_common_mac[KexInit::MacToServer] = "umac-128@openssh.com";
    gcm_and_no_common_mac[KexInit::MacToClient] = "umac-128@openssh.com";
    const std::string our_ciphers = "Our offer: aes256-gcm@openssh.com,aes128-ctr,aes256-cbc";

    // bytes is what the server sent, ending is how its stream ended, and library is libssh2's
    // failure. The expected text depends on all three together.
    struct {
        const char* name;
        std::string bytes;
        Ending ending;
        ConnectFailure library;
        std::string expected;
    } cases[] = {
        {"closed before a word", "", Ending::Closed, banner,
         "the server closed the connection before identifying itself as SSH"},
        {"reset before a word", "", Ending::Reset, banner,
         "the server reset the connection before identifying itself as SSH"},
        {"gone, seen only by the wait", "", Ending::Open, peer_gone,
         "the server closed the connection before identifying itself as SSH"},
        {"nothing seen and nothing known", "", Ending::Open, banner, "Failed getting banner"},
        {"an HTTP server", "HTTP/1.1 400 Bad Request\r\nServer: nginx\r\n\r\n", Ending::Closed, kex,
         "the server answered with `HTTP/1.1 400 Bad Request`, not an SSH version"},
        {"a mail server", "220 mail.example ESMTP\r\n", Ending::Closed, banner,
         "the server answered with `220 mail.example ESMTP`, not an SSH version"},
        {"a TLS server, shown escaped", std::string("\x16\x03\x01\x00", 4), Ending::Closed, banner,
         "the server answered with `\\x16\\x03\\x01\\x00`, not an SSH version"},
        {"an SSH-1 server", "SSH-1.5-Cisco-1.25\r\n", Ending::Closed, kex,
         "the server answered with `SSH-1.5-Cisco-1.25`, an SSH version other than 2"},
        {"a version line, then closed", "SSH-2.0-dropbear_2022.83\r\n", Ending::Closed, kex,
         "the server closed the connection right after identifying itself as "
         "`SSH-2.0-dropbear_2022.83`"},
        {"a version line, then reset", "SSH-2.0-srv\r\n", Ending::Reset, kex,
         "the server reset the connection right after identifying itself as `SSH-2.0-srv`"},
        {"a packet that is no key exchange offer",
         "SSH-2.0-srv\r\n" + std::string("\x7f\xff\xff\xff\x04", 5), Ending::Open, kex,
         "the server `SSH-2.0-srv` sent no key exchange offer but something else (Unable to "
         "exchange encryption keys)"},
        {"key exchange",
         with_kexinit(KexInit::Kex,
                      "sntrup761x25519-sha512@openssh.com,kex-strict-s-v00@openssh.com"),
         Ending::Closed, kex,
         "no matching key exchange method found. Their offer: "
         "sntrup761x25519-sha512@openssh.com. Our offer: "
         "curve25519-sha256,diffie-hellman-group14-sha1"},
        {"host key", with_kexinit(KexInit::HostKey, "ssh-dss"), Ending::Open, kex,
         "no matching host key type found. Their offer: ssh-dss. Our offer: "
         "ecdsa-sha2-nistp256,ssh-ed25519,ssh-rsa"},
        {"cipher to the client", with_kexinit(KexInit::CipherToClient, "3des-cbc"), Ending::Open,
         kex, "no matching cipher found. Their offer: 3des-cbc. " + our_ciphers},
        {"MAC with a cipher that needs one",
         "SSH-2.0-srv\r\n" + packet(kexinit_payload(cbc_and_no_common_mac)), Ending::Closed, kex,
         "no matching MAC found. Their offer: hmac-sha2-512-etm@openssh.com. Our offer: "
         "hmac-sha2-256,hmac-sha1"},
        {"no MAC needed with an AEAD cipher",
         "SSH-2.0-srv\r\n" + packet(kexinit_payload(gcm_and_no_common_mac)), Ending::Open, kex,
         "Unable to exchange encryption keys"},
        {"compression", with_kexinit(KexInit::CompressionToServer, "zlib"), Ending::Open, kex,
         "no matching compression method found. Their offer: zlib. Our offer: none"},
        {"an empty offer", with_kexinit(KexInit::HostKey, ""), Ending::Open, kex,
         "no matching host key type found. Their offer: nothing. Our offer: "
         "ecdsa-sha2-nistp256,ssh-ed25519,ssh-rsa"},
        {"everything matches, then closed", with_kexinit(KexInit::LanguageToClient, ""),
         Ending::Closed, kex,
         "the server closed the connection during the key exchange (Unable to exchange "
         "encryption keys)"},
        {"everything matches, still open", with_kexinit(KexInit::LanguageToClient, ""),
         Ending::Open, kex, "Unable to exchange encryption keys"},
    };
    // A fresh preamble for each case, fed its bytes and then ended, in that order.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServerPreamble preamble;
        preamble.feed(c.bytes);
        preamble.end(c.ending);
        EXPECT_EQ(describe_handshake_failure(preamble, k_ours, c.library).message(), c.expected);
    }
}

// No end is given to this preamble, yet the cipher mismatch is still reported from the offer
// alone.
TEST(HandshakeFailure, AHugeOfferIsShownCut) {
    std::string names;
    // Each name carries the current length, so the names differ. The loop stops at the first
    // length of 30000 or more, leaving a trailing comma.
    while (names.size() < 30000) {
        names += "x-unknown-cipher-" + std::to_string(names.size()) + ",";
    }
    ServerPreamble preamble;
    preamble.feed(with_kexinit(KexInit::CipherToServer, names));
    const std::string message =
        describe_handshake_failure(preamble, k_ours,
                                   ConnectFailure::ssh(LIBSSH2_ERROR_KEX_FAILURE, "kex"))
            .message();
    // The start of the offer is kept, "...." marks the cut, and the whole message stays under 1000
    // characters.
    EXPECT_TRUE(message.starts_with("no matching cipher found. Their offer: x-unknown-cipher-0,"))
        << message;
    EXPECT_NE(message.find("...."), std::string::npos) << message;
    EXPECT_LT(message.size(), 1000U);
}

}  // namespace
