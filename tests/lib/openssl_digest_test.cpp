/*
 * Compares MD5 and SHA-256 results with fixed lowercase hex strings, empty input included. The hex
 * form is checked in full, the raw form by two of its bytes.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "lib/openssl/digest.hpp"

using namespace mavelin;

TEST(OpenSslDigest, Md5MatchesTheRfc1321Vectors) {
    const std::vector<std::pair<std::string, std::string>> vectors{
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& [text, digest] : vectors) EXPECT_EQ(openssl::md5_hex(text), digest) << text;
}

TEST(OpenSslDigest, Sha256HexAndRawAgree) {
    EXPECT_EQ(openssl::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(openssl::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // Listed character by character, the array holds three bytes; the literal "abc" would add its
    // closing NUL and change the digest.
    const std::uint8_t abc[] = {'a', 'b', 'c'};
    auto raw = openssl::sha256(abc);
    // Raw bytes 0 and 31 are the hex string's first and last pairs, "ba" and "ad".
    EXPECT_EQ(raw[0], 0xba);
    EXPECT_EQ(raw[31], 0xad);
    // Bytes that are not text digest as they are (a NUL inside included).
    EXPECT_NE(openssl::md5_hex(std::string("a\0b", 3)), openssl::md5_hex("ab"));
}
