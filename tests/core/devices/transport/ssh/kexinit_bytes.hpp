#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace kestravo_test {

/// The name-lists of a KEXINIT, in wire order (kex, host key, ciphers, MACs, compression,
/// languages).
using KexInitLists = std::array<std::string, 10>;

/// An SSH-2 server's lists as OpenSSH 9.2 sends them by default (abridged).
inline KexInitLists openssh_lists() {
    return {
        "curve25519-sha256,ecdh-sha2-nistp256,diffie-hellman-group14-sha256,kex-strict-s-v00@"
        "openssh.com",
        "rsa-sha2-512,rsa-sha2-256,ecdsa-sha2-nistp256,ssh-ed25519",
        "chacha20-poly1305@openssh.com,aes128-ctr,aes256-gcm@openssh.com",
        "chacha20-poly1305@openssh.com,aes128-ctr,aes256-gcm@openssh.com",
        "hmac-sha2-256-etm@openssh.com,hmac-sha2-256",
        "hmac-sha2-256-etm@openssh.com,hmac-sha2-256",
        "none,zlib@openssh.com",
        "none,zlib@openssh.com",
        "",
        ""};
}

inline void append_u32(std::string& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += static_cast<char>((value >> shift) & 0xff);
    }
}

/// A KEXINIT payload: message number, cookie, the lists, the flag and the reserved word.
inline std::string kexinit_payload(const KexInitLists& lists) {
    std::string payload(1, '\x14');
    payload += std::string(16, '\x5a');
    for (const auto& list : lists) {
        append_u32(payload, static_cast<std::uint32_t>(list.size()));
        payload += list;
    }
    payload += std::string(5, '\0');
    return payload;
}

/// `payload` as an unencrypted binary packet, with `padding` bytes of padding.
inline std::string packet(const std::string& payload, std::uint8_t padding = 4) {
    std::string out;
    append_u32(out, static_cast<std::uint32_t>(payload.size() + 1 + padding));
    out += static_cast<char>(padding);
    out += payload;
    out += std::string(padding, '\0');
    return out;
}

}  // namespace kestravo_test
