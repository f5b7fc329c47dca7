/*
 * Computes SHA-1 and HMAC-SHA1 with no outside crypto library. A streaming Sha1 class gathers
 * input into 64-byte blocks and compresses each full block into its five-word state. Its finish
 * method then pads the input and appends the bit length. sha1 runs one pass over a single string.
 * hmac_sha1 runs two passes: one over the inner-padded key and the message, and one over the
 * outer-padded key and the inner digest.
 */
#include "devices/transport/ssh/hmac_sha1.hpp"

#include <bit>
#include <cstddef>
#include <cstring>

namespace kestravo_core::devices::transport::ssh {
namespace {

// SHA-1 compresses 64-byte blocks, and HMAC pads its key to the same size, so both the message
// buffer and the key pads use this length.
constexpr std::size_t k_block = 64;

/// SHA-1 fed in pieces, so that HMAC can hash its padded key and the message without
/// joining them.
class Sha1 {
public:
    // Copies bytes into the pending block and compresses it each time it fills, so callers may
    // split input anywhere: feeding "ab" then "c" leaves the same state as "abc". length_ keeps
    // the total byte count for the final padding.
    void update(std::string_view bytes) {
        for (const char c : bytes) {
            block_[filled_++] = static_cast<std::uint8_t>(c);
            if (filled_ == k_block) {
                compress();
                filled_ = 0;
            }
        }
        length_ += bytes.size();
    }

    // Pads with a 0x80 byte, zeros and the big-endian bit count in the last 8 bytes. When the 0x80
    // leaves fewer than 8 bytes free, the block is zero-filled and compressed first, and the
    // length goes in a fresh block. For example, 56 buffered bytes make filled_ 57.
    Sha1Digest finish() {
        const std::uint64_t bits = length_ * 8;
        block_[filled_++] = 0x80;
        if (filled_ > k_block - 8) {
            std::memset(block_.data() + filled_, 0, k_block - filled_);
            compress();
            filled_ = 0;
        }
        std::memset(block_.data() + filled_, 0, k_block - 8 - filled_);
        // Byte 63 takes the lowest 8 bits of the count and byte 56 the highest, which makes the
        // count big-endian.
        for (int i = 0; i < 8; ++i) {
            block_[k_block - 1 - static_cast<std::size_t>(i)] =
                static_cast<std::uint8_t>(bits >> (8 * i));
        }
        compress();
        Sha1Digest digest{};
        // Each of the five state words goes out most significant byte first, giving 20 bytes.
        for (std::size_t i = 0; i < 5; ++i) {
            for (std::size_t b = 0; b < 4; ++b) {
                digest[i * 4 + b] = static_cast<std::uint8_t>(state_[i] >> (24 - 8 * b));
            }
        }
        return digest;
    }

private:
    // Expands the block's 16 big-endian words to 80 and runs 80 rounds in four groups of 20, each
    // group with its own mixing function and constant. The results are added into state_, so the
    // state carries across blocks.
    void compress() {
        std::array<std::uint32_t, 80> w{};
        for (std::size_t i = 0; i < 16; ++i) {
            w[i] = static_cast<std::uint32_t>(block_[4 * i]) << 24 |
                   static_cast<std::uint32_t>(block_[4 * i + 1]) << 16 |
                   static_cast<std::uint32_t>(block_[4 * i + 2]) << 8 |
                   static_cast<std::uint32_t>(block_[4 * i + 3]);
        }
        for (std::size_t i = 16; i < 80; ++i) {
            w[i] = std::rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
        }
        std::uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3], e = state_[4];
        for (std::size_t i = 0; i < 80; ++i) {
            std::uint32_t f = 0;
            std::uint32_t k = 0;
            if (i < 20) {
                f = (b & c) | (~b & d);
                k = 0x5A827999;
            } else if (i < 40) {
                f = b ^ c ^ d;
                k = 0x6ED9EBA1;
            } else if (i < 60) {
                f = (b & c) | (b & d) | (c & d);
                k = 0x8F1BBCDC;
            } else {
                f = b ^ c ^ d;
                k = 0xCA62C1D6;
            }
            const std::uint32_t next = std::rotl(a, 5) + f + e + k + w[i];
            e = d;
            d = c;
            c = std::rotl(b, 30);
            b = a;
            a = next;
        }
        state_[0] += a;
        state_[1] += b;
        state_[2] += c;
        state_[3] += d;
        state_[4] += e;
    }

    std::array<std::uint32_t, 5> state_{0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    std::array<std::uint8_t, k_block> block_{};
    std::size_t filled_ = 0;
    std::uint64_t length_ = 0;
};

// Views the digest's bytes as characters so the outer hash can take it through update.
std::string_view as_text(const Sha1Digest& digest) {
    return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

}  // namespace

Sha1Digest sha1(std::string_view bytes) {
    Sha1 hash;
    hash.update(bytes);
    return hash.finish();
}

// A key longer than 64 bytes is replaced by its 20-byte SHA-1. Either way the key lands at the
// front of padded, whose value-initialised zeros fill the rest to 64 bytes.
Sha1Digest hmac_sha1(std::string_view key, std::string_view message) {
    std::array<char, k_block> padded{};
    if (key.size() > k_block) {
        const Sha1Digest shortened = sha1(key);
        std::memcpy(padded.data(), shortened.data(), shortened.size());
    } else {
        std::memcpy(padded.data(), key.data(), key.size());
    }
    std::array<char, k_block> inner_pad{};
    std::array<char, k_block> outer_pad{};
    // XORs every padded key byte with the inner and outer pad values of RFC 2104.
    for (std::size_t i = 0; i < k_block; ++i) {
        inner_pad[i] = static_cast<char>(padded[i] ^ 0x36);
        outer_pad[i] = static_cast<char>(padded[i] ^ 0x5c);
    }
    Sha1 inner;
    inner.update({inner_pad.data(), inner_pad.size()});
    inner.update(message);
    const Sha1Digest inner_digest = inner.finish();
    Sha1 outer;
    outer.update({outer_pad.data(), outer_pad.size()});
    outer.update(as_text(inner_digest));
    return outer.finish();
}

}  // namespace kestravo_core::devices::transport::ssh
