// What a server said before the key exchange, read from bytes as they arrive: the same
// result whatever pieces the bytes come in, and a bounded read of whatever a hostile peer
// sends.

#include "devices/transport/ssh/server_preamble.hpp"

#include "kexinit_bytes.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using kestravo_core::devices::transport::ssh::KexInit;
using kestravo_core::devices::transport::ssh::parse_kexinit;
using kestravo_core::devices::transport::ssh::ServerPreamble;
using kestravo_test::kexinit_payload;
using kestravo_test::KexInitLists;
using kestravo_test::openssh_lists;
using kestravo_test::packet;

// Snapshot of everything a ServerPreamble exposes; the defaulted operator== compares every field,
// so one EXPECT_EQ checks a whole reading, and ciphers stays empty whenever no KEXINIT was parsed.
struct Seen {
    bool done;
    std::optional<std::string> first_line;
    std::optional<std::string> version_line;
    std::string unfinished_line;
    std::optional<std::vector<std::string>> ciphers;

    bool operator==(const Seen&) const = default;
};

// The unfinished line is copied into an owned string so the snapshot outlives the preamble; from a
// parsed KEXINIT only the CipherToServer list is kept as proof that the lists were read.
Seen seen(const ServerPreamble& preamble) {
    Seen result{preamble.done(), preamble.first_line(), preamble.version_line(),
                std::string(preamble.unfinished_line()), std::nullopt};
    if (preamble.kexinit()) {
        result.ciphers = preamble.kexinit()->lists[KexInit::CipherToServer];
    }
    return result;
}

// One feed of all the bytes; every split-up way of feeding is compared against this result.
Seen read_whole(const std::string& bytes) {
    ServerPreamble preamble;
    preamble.feed(bytes);
    return seen(preamble);
}

// The lists from openssh_lists with 7 bytes of padding instead of the helper's default of 4, as
// the first transcript of both whole and split reads.
std::string openssh_preamble() {
    return "SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u3\r\n" +
           packet(kexinit_payload(openssh_lists()), 7);
}

TEST(ServerPreamble, ReadsWhatTheServerSaid) {
    KexInitLists cipher_with_empty_names = openssh_lists();
    // Leading, doubled and trailing commas make three empty names, which the expected list leaves
    // out.
    cipher_with_empty_names[KexInit::CipherToServer] = ",aes128-ctr,,3des-cbc,";
    std::string not_kexinit = kexinit_payload(openssh_lists());
    // Overwrites the byte kexinit_payload writes as the message number and keeps every list
    // intact, so only that byte makes the packet something other than a KEXINIT.
    not_kexinit[0] = '\x15';
    std::string cut_list = kexinit_payload(openssh_lists());
    // 40 bytes keep the 17 of message number and cookie, the first list's 4-byte length and only
    // 19 bytes of that list, so the declared length points past the payload.
    cut_list.resize(40);
    const std::string version = "SSH-2.0-srv\r\n";
    // Worked cases below: the partial packet keeps 9 bytes, that is the 4-byte length, the padding
    // byte and 4 payload bytes, so reading is not done; a length of 8 with 8 bytes of padding
    // leaves no room for the padding byte plus any payload; a length field of 0x7fffffff exceeds
    // any KEXINIT. The last three end done with no ciphers. Past the line limit, first_line keeps
    // exactly k_line_limit bytes and reading stops.
    struct {
        const char* name;
        std::string bytes;
        Seen expected;
    } cases[] = {
        {"OpenSSH's version and KEXINIT",
         openssh_preamble(),
         {true, "SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u3", "SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u3",
          "",
          std::vector<std::string>{"chacha20-poly1305@openssh.com", "aes128-ctr",
                                   "aes256-gcm@openssh.com"}}},
        {"empty names in a list are dropped",
         version + packet(kexinit_payload(cipher_with_empty_names)),
         {true, "SSH-2.0-srv", "SSH-2.0-srv", "",
          std::vector<std::string>{"aes128-ctr", "3des-cbc"}}},
        {"lines before the version line, blank lines skipped",
         "\r\n\r\nWelcome to the recorder\r\nSSH-2.0-srv\n",
         {false, "Welcome to the recorder", "SSH-2.0-srv", "", std::nullopt}},
        {"an HTTP answer",
         "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n",
         {false, "HTTP/1.1 400 Bad Request", std::nullopt, "", std::nullopt}},
        {"a line that never ends",
         "\x16\x03\x01\x02",
         {false, std::nullopt, std::nullopt, "\x16\x03\x01\x02", std::nullopt}},
        {"a version line and part of a packet",
         version + packet("\x14" + std::string(30, 'x')).substr(0, 9),
         {false, "SSH-2.0-srv", "SSH-2.0-srv", "", std::nullopt}},
        {"a packet that is not a KEXINIT",
         version + packet(not_kexinit),
         {true, "SSH-2.0-srv", "SSH-2.0-srv", "", std::nullopt}},
        {"a name-list longer than its packet",
         version + packet(cut_list),
         {true, "SSH-2.0-srv", "SSH-2.0-srv", "", std::nullopt}},
        {"padding as long as the packet",
         version + std::string("\0\0\0\x08\x08", 5) + "12345678",
         {true, "SSH-2.0-srv", "SSH-2.0-srv", "", std::nullopt}},
        {"a packet longer than any KEXINIT",
         version + std::string("\x7f\xff\xff\xff\x04", 5),
         {true, "SSH-2.0-srv", "SSH-2.0-srv", "", std::nullopt}},
        {"a line longer than the line limit",
         std::string(ServerPreamble::k_line_limit + 500, 'G'),
         {true, std::string(ServerPreamble::k_line_limit, 'G'), std::nullopt, "", std::nullopt}},
    };
    // A fresh preamble per case, with SCOPED_TRACE naming the case in any failure.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_whole(c.bytes), c.expected);
    }
}

// libssh2 reads the version line a byte at a time and packets in large pieces; a server's
// bytes can arrive split anywhere. Every split must read as the whole does.
TEST(ServerPreamble, AnySplitReadsAsTheWhole) {
    // A full KEXINIT; chatter, a blank line and an SSH-1.99 version before a packet padded by 12;
    // an answer that is not SSH; and an oversized length field followed by 100 bytes that must
    // change nothing.
    const std::string transcripts[] = {
        openssh_preamble(),
        "Please wait\r\n\r\nSSH-1.99-old\r\n" + packet(kexinit_payload(openssh_lists()), 12),
        "HTTP/1.1 400 Bad Request\r\n\r\n",
        "SSH-2.0-srv\r\n" + std::string("\x7f\xff\xff\xff\x04", 5) + std::string(100, 'z'),
    };
    // The fixed seed makes the 200 random splittings the same on every run, so a failure
    // reproduces.
    std::mt19937 random(19);
    for (const auto& transcript : transcripts) {
        SCOPED_TRACE(transcript.substr(0, 20));
        const Seen whole = read_whole(transcript);
        {
            ServerPreamble bytewise;
            // One byte per feed, the finest split possible.
            for (const char c : transcript) {
                bytewise.feed(std::string_view(&c, 1));
            }
            EXPECT_EQ(seen(bytewise), whole);
        }
        for (int trial = 0; trial < 200; ++trial) {
            ServerPreamble pieces;
            std::size_t at = 0;
            while (at < transcript.size()) {
                // Piece sizes run from 0 to 64, capped by what is left, so empty feeds also occur
                // and no piece runs past the end of the transcript.
                const std::size_t n = std::uniform_int_distribution<std::size_t>(
                    0, std::min<std::size_t>(64, transcript.size() - at))(random);
                pieces.feed(std::string_view(transcript).substr(at, n));
                at += n;
            }
            // ASSERT stops this transcript at its first failing trial and prints the trial number.
            ASSERT_EQ(seen(pieces), whole) << "trial " << trial;
        }
    }
}

TEST(ServerPreamble, ReadsNoFurtherThanItsLimits) {
    // Lines of chatter that never reach a version line: reading stops instead of growing.
    ServerPreamble chatter;
    // The 10000 cap only keeps the loop finite; the line limit must turn done() true long before
    // it.
    for (int i = 0; i < 10000 && !chatter.done(); ++i) {
        chatter.feed("220-still talking\r\n");
    }
    EXPECT_TRUE(chatter.done());
    // Only the first non-blank line is kept, however many follow it.
    EXPECT_EQ(chatter.first_line(), "220-still talking");

    // After the KEXINIT nothing more is kept.
    ServerPreamble server;
    server.feed(openssh_preamble());
    ASSERT_TRUE(server.done());
    // A second version line fed after done must not replace the first.
    server.feed("SSH-2.0-second\r\n");
    EXPECT_EQ(server.version_line(), "SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u3");
}

TEST(ServerPreamble, FirstEndingStands) {
    ServerPreamble preamble;
    EXPECT_EQ(preamble.ending(), ServerPreamble::Ending::Open);
    // Closed, given after Reset, must not overwrite it; received_anything stays false because no
    // byte was ever fed.
    preamble.end(ServerPreamble::Ending::Reset);
    preamble.end(ServerPreamble::Ending::Closed);
    EXPECT_EQ(preamble.ending(), ServerPreamble::Ending::Reset);
    EXPECT_FALSE(preamble.received_anything());
}

TEST(ParseKexinit, NeedsEveryListAndTheTrailingFields) {
    const std::string whole = kexinit_payload(openssh_lists());
    ASSERT_TRUE(parse_kexinit(whole));
    // Every proper prefix, from empty up to one byte short of the five trailing bytes, must be
    // rejected; only the whole payload parses.
    for (std::size_t cut = 0; cut < whole.size(); ++cut) {
        SCOPED_TRACE(cut);
        EXPECT_FALSE(parse_kexinit(std::string_view(whole).substr(0, cut)));
    }
}

}  // namespace
