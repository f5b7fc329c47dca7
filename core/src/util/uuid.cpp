/*
 * Builds a random version 4 UUID from two 64-bit draws of a per-thread generator and writes it as
 * 8-4-4-4-12 lower-case hex.
 */
#include "util/uuid.hpp"

#include <cstdint>
#include <random>

namespace kestravo_core::util {

std::string new_uuid_v4() {
    // Seeded once per thread from four random_device values.
    thread_local std::mt19937_64 generator{[] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device()};
        return std::mt19937_64(seed);
    }()};
    std::uint64_t high = generator();
    std::uint64_t low = generator();
    // Bits 12 to 15 of high are the first digit of the third group, so that digit always reads 4.
    high = (high & ~0xF000ULL) | 0x4000ULL;                // version 4
    // The top two bits of low become 10, so the fourth group starts with 8, 9, a or b.
    low = (low & ~(0xC000ULL << 48)) | (0x8000ULL << 48);  // RFC 4122 variant

    static constexpr char k_hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    // Writes count nibbles from from_nibble downwards, most significant first.
    auto put = [&](std::uint64_t word, int from_nibble, int count) {
        for (int n = from_nibble; n > from_nibble - count; --n) {
            out += k_hex[(word >> (n * 4)) & 0xF];
        }
    };
    put(high, 15, 8);
    out += '-';
    put(high, 7, 4);
    out += '-';
    put(high, 3, 4);
    out += '-';
    put(low, 15, 4);
    out += '-';
    put(low, 11, 12);
    return out;
}

}  // namespace kestravo_core::util
