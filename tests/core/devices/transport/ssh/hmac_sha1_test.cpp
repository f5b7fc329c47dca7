// SHA-1 and HMAC-SHA1 against the published test vectors (FIPS 180, RFC 2202): a hashed
// known_hosts name matches only if every bit of both is right.

#include "devices/transport/ssh/hmac_sha1.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

using kestravo_core::devices::transport::ssh::hmac_sha1;
using kestravo_core::devices::transport::ssh::sha1;
using kestravo_core::devices::transport::ssh::Sha1Digest;

std::string hex(const Sha1Digest& digest) {
    std::string out;
    for (const auto byte : digest) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", byte);
        out += pair;
    }
    return out;
}

TEST(Sha1, PublishedVectors) {
    struct {
        const char* name;
        std::string message;
        const char* digest;
    } cases[] = {
        {"empty", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        // 56 bytes: the length no longer fits the first block's padding.
        {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {"a million a", std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hex(sha1(c.message)), c.digest);
    }
}

TEST(HmacSha1, Rfc2202Vectors) {
    struct {
        const char* name;
        std::string key;
        std::string message;
        const char* digest;
    } cases[] = {
        {"case 1", std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
        {"case 2", "Jefe", "what do ya want for nothing?",
         "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {"case 3", std::string(20, '\xaa'), std::string(50, '\xdd'),
         "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        // A key longer than a block is hashed first.
        {"case 6", std::string(80, '\xaa'),
         "Test Using Larger Than Block-Size Key - Hash Key First",
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hex(hmac_sha1(c.key, c.message)), c.digest);
    }
}

}  // namespace
