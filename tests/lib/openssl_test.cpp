#include <gtest/gtest.h>

#include "core/hex.hpp"
#include "lib/openssl/constant_time.hpp"
#include "lib/openssl/digest.hpp"

namespace mavelin::openssl {
namespace {

// Published test vectors: a wrong algorithm, byte order or digit case shows here.
TEST(OpenSslDigest, KnownVectors) {
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(md5_hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
    const std::string_view abc = "abc";
    EXPECT_EQ(to_hex(sha256({reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size()})), sha256_hex(abc));
    EXPECT_EQ(md5_hex("message digest"), "f96b697d7cb7938d525a2f31aaf161d0");
    // Bytes that are not text digest as they are, a NUL inside included.
    EXPECT_NE(md5_hex(std::string("a\0b", 3)), md5_hex("ab"));
}

TEST(OpenSslConstantTime, ComparesContentAndLength) {
    EXPECT_TRUE(equal_constant_time("token", "token"));
    EXPECT_FALSE(equal_constant_time("token", "tokem"));
    EXPECT_FALSE(equal_constant_time("token", "token2"));
    EXPECT_TRUE(equal_constant_time("", ""));
}

}  // namespace
}  // namespace mavelin::openssl
