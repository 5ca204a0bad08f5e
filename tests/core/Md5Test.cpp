/*
 * Checks the MD5 and hex functions against fixed vectors and against OpenSSL on random data.
 * One-shot digests go through md5Hex(); the streaming tests call md5Init() once, md5Update() for
 * each piece and md5Final() at the end. The generators have fixed seeds, so a failing run can be
 * repeated.
 */
#include "Md5.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

// Uses the same toHex() as the code under test, so a fault there would cancel out in comparisons;
// the hex test below therefore compares with literal text.
std::string opensslMd5Hex(const std::string& data)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_Digest(data.data(), data.size(), out, &len, EVP_md5(), nullptr);
    return toHex(std::string(reinterpret_cast<char*>(out), len), 0);
}

TEST(Md5, Rfc1321TestSuite)
{
    struct Case
    {
        const char* input;
        const char* digest;
    };
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(md5Hex(c.input, 0), c.digest) << '"' << c.input << '"';
    }
}

TEST(Md5, UpperAndLowerCaseHex)
{
    EXPECT_EQ(md5Hex("abc", 1), "900150983CD24FB0D6963F7D28E17F72");
    EXPECT_EQ(md5Hex("abc", 2), "900150983cd24fb0d6963f7d28e17f72");
    // The length is given explicitly because the data starts with a NUL byte, at which a plain C
    // string would end.
    EXPECT_EQ(toHex(std::string("\x00\x0f\xa5\xff", 4), 1), "000FA5FF");
    EXPECT_EQ(toHex(std::string("\x00\x0f\xa5\xff", 4), 0), "000fa5ff");
    EXPECT_EQ(toHex("", 0), "");
}

TEST(Md5, NulBytesAreDigestedOverTheFullLength)
{
    // With the length of 3 the string keeps its NUL; without it only "a" would be stored.
    const std::string withNul("a\0b", 3);
    EXPECT_EQ(md5Hex(withNul), opensslMd5Hex(withNul));
    EXPECT_NE(md5Hex(withNul), md5Hex("a"));
}

TEST(Md5, LengthsAroundBlockAndPaddingEdgesMatchOpenSsl)
{
    std::mt19937 rng(3);
    // Padding adds one byte and an 8-byte length, so 55 bytes just fill a block (55 + 1 + 8 = 64)
    // and 56 need a second one. The same step recurs at 119 and 120.
    for (size_t len : {55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 121u, 127u, 128u, 129u, 1000u,
                       65536u, 1000003u}) {
        std::string data(len, '\0');
        for (auto& c : data) {
            c = static_cast<char>(rng());
        }
        EXPECT_EQ(md5Hex(data), opensslMd5Hex(data)) << len;
    }
}

TEST(Md5, PiecewiseUpdatesEqualOneShot)
{
    std::mt19937 rng(5);
    std::string data(5000, '\0');
    for (auto& c : data) {
        c = static_cast<char>(rng());
    }
    const std::string expected = md5Hex(data);
    for (int round = 0; round < 50; ++round) {
        Md5Context ctx;
        md5Init(ctx);
        size_t pos = 0;
        while (pos < data.size()) {
            // Pieces are 0 to 149 bytes, cut to what remains. Empty pieces must change nothing,
            // and larger ones cross one or more block boundaries.
            const size_t n = std::min<size_t>(rng() % 150, data.size() - pos);
            md5Update(ctx, reinterpret_cast<const unsigned char*>(data.data()) + pos,
                      static_cast<unsigned>(n));
            pos += n;
        }
        unsigned char digest[16];
        md5Final(ctx, digest);
        ASSERT_EQ(toHex(std::string(reinterpret_cast<char*>(digest), 16), 0), expected);
    }
}

TEST(Md5, ByteCountCarriesIntoTheHighWord)
{
    Md5Context ctx;
    md5Init(ctx);
    // Sets the counter directly instead of feeding 4 GiB. Adding 64 to 0xFFFFFFC0 gives 2^32, so
    // the low word wraps to 0 and the high word becomes 1.
    ctx.total[0] = 0xFFFFFFC0u; // 64 bytes short of 2^32, on a block boundary
    const unsigned char block[64] = {};
    md5Update(ctx, block, 64);
    EXPECT_EQ(ctx.total[0], 0u);
    EXPECT_EQ(ctx.total[1], 1u);
}

} // namespace
