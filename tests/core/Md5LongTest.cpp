// MD5 of an input past 512 MiB: its bit count no longer fits in 32 bits, so the length block at
// the end must carry the high word. Kept out of the sanitizer build (it digests 512 MiB twice).
#include "Md5.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>

namespace {

TEST(Md5Long, InputPast512MiBStreamedInPiecesMatchesOpenSsl)
{
    // 2^29 bytes are 2^32 bits; a few more make the high word of the bit count 1 and leave a
    // partial last block. Pieces of an odd size keep the buffered part moving across blocks.
    constexpr unsigned long long kTotal = (1ull << 29) + 4097;
    constexpr size_t kPiece = (1u << 20) - 7;
    std::string piece(kPiece, '\0');
    std::mt19937 rng(11);
    for (auto& c : piece)
        c = static_cast<char>(rng());

    Md5Context ours;
    md5Init(ours);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ref(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    ASSERT_TRUE(ref && EVP_DigestInit_ex(ref.get(), EVP_md5(), nullptr) == 1);

    unsigned long long fed = 0;
    for (unsigned long long n = 0; fed < kTotal; ++n) {
        // Each piece differs from the one before: its first bytes carry its number.
        for (int i = 0; i < 8; ++i)
            piece[i] = static_cast<char>(n >> (8 * i));
        const size_t len = static_cast<size_t>(std::min<unsigned long long>(kPiece, kTotal - fed));
        md5Update(ours, reinterpret_cast<const unsigned char*>(piece.data()),
                  static_cast<unsigned>(len));
        ASSERT_EQ(EVP_DigestUpdate(ref.get(), piece.data(), len), 1);
        fed += len;
    }
    ASSERT_EQ(fed, kTotal);
    EXPECT_EQ(ours.total[1], 0u) << "the byte count itself still fits in the low word";

    unsigned char digest[16];
    md5Final(ours, digest);
    unsigned char expected[EVP_MAX_MD_SIZE];
    unsigned expectedLen = 0;
    ASSERT_EQ(EVP_DigestFinal_ex(ref.get(), expected, &expectedLen), 1);
    ASSERT_EQ(expectedLen, 16u);
    EXPECT_EQ(toHex(std::string(reinterpret_cast<char*>(digest), 16), 0),
              toHex(std::string(reinterpret_cast<char*>(expected), 16), 0));
}

} // namespace
