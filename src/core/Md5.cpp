/*
 * Computes MD5 digests piece by piece and formats bytes as hexadecimal. A computation runs md5Init
 * once, md5Update any number of times and md5Final once; md5Hex does all of this for one string.
 * The context carries the state between calls: total counts the bytes fed, and its low six bits
 * tell how many bytes wait at the front of buffer for their block to fill. Full blocks go through
 * transformBlocks, which alone mixes data into state. md5Final feeds its padding through
 * md5Update, so a context must be initialised again before reuse.
 */
#include "Md5.h"

#include <cstring>

namespace {

// The bytes 01 02 03 04 give 0x04030201. Reading single bytes also means p needs no alignment.
inline uint32_t load32(const unsigned char* p)
{
    // Bytes are little-endian in MD5; assembled explicitly so the code is right on any host
    // (compilers turn this into a single load on little-endian machines).
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// The inverse of load32: 0x67452301 is written as 01 23 45 67.
inline void store32(unsigned char* p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

// s must lie between 1 and 31, since a shift by 32 is undefined for a 32-bit value. The steps
// below use 4 to 23.
inline uint32_t rotl(uint32_t x, int s)
{
    return (x << s) | (x >> (32 - s));
}

// The four auxiliary functions, in forms that need fewer operations than the textbook ones.
inline uint32_t fF(uint32_t x, uint32_t y, uint32_t z)
{
    // A choice bit by bit: y where x has a 1, z where it has a 0.
    return z ^ (x & (y ^ z));
}
inline uint32_t fG(uint32_t x, uint32_t y, uint32_t z)
{
    // The same choice steered by z: x where z has a 1, y where it has a 0.
    return y ^ (z & (x ^ y));
}
inline uint32_t fH(uint32_t x, uint32_t y, uint32_t z)
{
    return x ^ y ^ z;
}
inline uint32_t fI(uint32_t x, uint32_t y, uint32_t z)
{
    return y ^ (x | ~z);
}

// One step: a becomes b + rotl(a + f(b, c, d) + x + t, s), with sums wrapping at 32 bits. Callers
// rotate the order of the four variables from step to step instead of moving values between them,
// so the argument order matters as much as the constants.
#define MD5_STEP(f, a, b, c, d, x, s, t)                                                           \
    do {                                                                                           \
        (a) += f((b), (c), (d)) + (x) + static_cast<uint32_t>(t);                                  \
        (a) = rotl((a), (s)) + (b);                                                                \
    } while (0)

// Reads blocks * 64 bytes from data. The state is held in locals across blocks and written back
// once at the end.
void transformBlocks(uint32_t state[4], const unsigned char* data, size_t blocks)
{
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (; blocks > 0; --blocks, data += 64) {
        uint32_t x[16];
        for (int i = 0; i < 16; ++i) {
            x[i] = load32(data + 4 * i);
        }
        // The values from before this block are needed again after the four rounds.
        const uint32_t aa = a, bb = b, cc = c, dd = d;

        // Round 1 takes the words in order, with shifts 7, 12, 17, 22 repeating.
        MD5_STEP(fF, a, b, c, d, x[0], 7, 0xd76aa478);
        MD5_STEP(fF, d, a, b, c, x[1], 12, 0xe8c7b756);
        MD5_STEP(fF, c, d, a, b, x[2], 17, 0x242070db);
        MD5_STEP(fF, b, c, d, a, x[3], 22, 0xc1bdceee);
        MD5_STEP(fF, a, b, c, d, x[4], 7, 0xf57c0faf);
        MD5_STEP(fF, d, a, b, c, x[5], 12, 0x4787c62a);
        MD5_STEP(fF, c, d, a, b, x[6], 17, 0xa8304613);
        MD5_STEP(fF, b, c, d, a, x[7], 22, 0xfd469501);
        MD5_STEP(fF, a, b, c, d, x[8], 7, 0x698098d8);
        MD5_STEP(fF, d, a, b, c, x[9], 12, 0x8b44f7af);
        MD5_STEP(fF, c, d, a, b, x[10], 17, 0xffff5bb1);
        MD5_STEP(fF, b, c, d, a, x[11], 22, 0x895cd7be);
        MD5_STEP(fF, a, b, c, d, x[12], 7, 0x6b901122);
        MD5_STEP(fF, d, a, b, c, x[13], 12, 0xfd987193);
        MD5_STEP(fF, c, d, a, b, x[14], 17, 0xa679438e);
        MD5_STEP(fF, b, c, d, a, x[15], 22, 0x49b40821);

        // Round 2 takes word (5i + 1) mod 16 at step i: 1, 6, 11, 0 and so on.
        MD5_STEP(fG, a, b, c, d, x[1], 5, 0xf61e2562);
        MD5_STEP(fG, d, a, b, c, x[6], 9, 0xc040b340);
        MD5_STEP(fG, c, d, a, b, x[11], 14, 0x265e5a51);
        MD5_STEP(fG, b, c, d, a, x[0], 20, 0xe9b6c7aa);
        MD5_STEP(fG, a, b, c, d, x[5], 5, 0xd62f105d);
        MD5_STEP(fG, d, a, b, c, x[10], 9, 0x02441453);
        MD5_STEP(fG, c, d, a, b, x[15], 14, 0xd8a1e681);
        MD5_STEP(fG, b, c, d, a, x[4], 20, 0xe7d3fbc8);
        MD5_STEP(fG, a, b, c, d, x[9], 5, 0x21e1cde6);
        MD5_STEP(fG, d, a, b, c, x[14], 9, 0xc33707d6);
        MD5_STEP(fG, c, d, a, b, x[3], 14, 0xf4d50d87);
        MD5_STEP(fG, b, c, d, a, x[8], 20, 0x455a14ed);
        MD5_STEP(fG, a, b, c, d, x[13], 5, 0xa9e3e905);
        MD5_STEP(fG, d, a, b, c, x[2], 9, 0xfcefa3f8);
        MD5_STEP(fG, c, d, a, b, x[7], 14, 0x676f02d9);
        MD5_STEP(fG, b, c, d, a, x[12], 20, 0x8d2a4c8a);

        // Round 3 takes word (3i + 5) mod 16: 5, 8, 11, 14, 1 and so on.
        MD5_STEP(fH, a, b, c, d, x[5], 4, 0xfffa3942);
        MD5_STEP(fH, d, a, b, c, x[8], 11, 0x8771f681);
        MD5_STEP(fH, c, d, a, b, x[11], 16, 0x6d9d6122);
        MD5_STEP(fH, b, c, d, a, x[14], 23, 0xfde5380c);
        MD5_STEP(fH, a, b, c, d, x[1], 4, 0xa4beea44);
        MD5_STEP(fH, d, a, b, c, x[4], 11, 0x4bdecfa9);
        MD5_STEP(fH, c, d, a, b, x[7], 16, 0xf6bb4b60);
        MD5_STEP(fH, b, c, d, a, x[10], 23, 0xbebfbc70);
        MD5_STEP(fH, a, b, c, d, x[13], 4, 0x289b7ec6);
        MD5_STEP(fH, d, a, b, c, x[0], 11, 0xeaa127fa);
        MD5_STEP(fH, c, d, a, b, x[3], 16, 0xd4ef3085);
        MD5_STEP(fH, b, c, d, a, x[6], 23, 0x04881d05);
        MD5_STEP(fH, a, b, c, d, x[9], 4, 0xd9d4d039);
        MD5_STEP(fH, d, a, b, c, x[12], 11, 0xe6db99e5);
        MD5_STEP(fH, c, d, a, b, x[15], 16, 0x1fa27cf8);
        MD5_STEP(fH, b, c, d, a, x[2], 23, 0xc4ac5665);

        // Round 4 takes word 7i mod 16: 0, 7, 14, 5 and so on.
        MD5_STEP(fI, a, b, c, d, x[0], 6, 0xf4292244);
        MD5_STEP(fI, d, a, b, c, x[7], 10, 0x432aff97);
        MD5_STEP(fI, c, d, a, b, x[14], 15, 0xab9423a7);
        MD5_STEP(fI, b, c, d, a, x[5], 21, 0xfc93a039);
        MD5_STEP(fI, a, b, c, d, x[12], 6, 0x655b59c3);
        MD5_STEP(fI, d, a, b, c, x[3], 10, 0x8f0ccc92);
        MD5_STEP(fI, c, d, a, b, x[10], 15, 0xffeff47d);
        MD5_STEP(fI, b, c, d, a, x[1], 21, 0x85845dd1);
        MD5_STEP(fI, a, b, c, d, x[8], 6, 0x6fa87e4f);
        MD5_STEP(fI, d, a, b, c, x[15], 10, 0xfe2ce6e0);
        MD5_STEP(fI, c, d, a, b, x[6], 15, 0xa3014314);
        MD5_STEP(fI, b, c, d, a, x[13], 21, 0x4e0811a1);
        MD5_STEP(fI, a, b, c, d, x[4], 6, 0xf7537e82);
        MD5_STEP(fI, d, a, b, c, x[11], 10, 0xbd3af235);
        MD5_STEP(fI, c, d, a, b, x[2], 15, 0x2ad7d2bb);
        MD5_STEP(fI, b, c, d, a, x[9], 21, 0xeb86d391);

        // Adding the earlier values chains this block to those before it; without it the rounds
        // alone could be run backwards.
        a += aa;
        b += bb;
        c += cc;
        d += dd;
    }
    state[0] = a;
    state[1] = b;
    state[2] = c;
    state[3] = d;
}

#undef MD5_STEP

} // namespace

void md5Init(Md5Context& ctx)
{
    ctx.total[0] = 0;
    ctx.total[1] = 0;
    // The starting values MD5 prescribes; any other value changes every digest.
    ctx.state[0] = 0x67452301;
    ctx.state[1] = 0xefcdab89;
    ctx.state[2] = 0x98badcfe;
    ctx.state[3] = 0x10325476;
    std::memset(ctx.buffer, 0, sizeof ctx.buffer);
}

// Mixes in one block without counting it in total or touching buffer, so md5Final would not
// include these 64 bytes in the length.
void md5Transform(Md5Context& ctx, const unsigned char block[64])
{
    transformBlocks(ctx.state, block, 1);
}

void md5Update(Md5Context& ctx, const unsigned char* input, unsigned length)
{
    if (length == 0) {
        return;
    }
    // Taken before total grows, as it is the number of bytes already waiting in buffer.
    const unsigned left = ctx.total[0] & 0x3F;
    ctx.total[0] += length;
    // An unsigned sum smaller than what was added has wrapped: 0xFFFFFFF0 + 0x20 gives 0x10, so
    // one is carried into the high word.
    if (ctx.total[0] < length) {
        ++ctx.total[1];
    }

    unsigned fill = 64 - left;
    // With 60 bytes waiting and 70 arriving, 4 complete the buffered block, 64 are processed
    // directly and 2 are left for buffer.
    if (left && length >= fill) {
        std::memcpy(ctx.buffer + left, input, fill);
        transformBlocks(ctx.state, ctx.buffer, 1);
        input += fill;
        length -= fill;
    } else if (left) {
        std::memcpy(ctx.buffer + left, input, length);
        // The block is still incomplete. Going on would copy the input to the start of buffer,
        // over the waiting bytes.
        return;
    }
    // Whole blocks straight from the caller's bytes, without copying.
    const unsigned blocks = length / 64;
    if (blocks) {
        transformBlocks(ctx.state, input, blocks);
        input += static_cast<size_t>(blocks) * 64;
        length -= blocks * 64;
    }
    if (length) {
        std::memcpy(ctx.buffer, input, length);
    }
}

void md5Final(Md5Context& ctx, unsigned char digest[16])
{
    static const unsigned char kPadding[64] = {0x80};
    // The length in bits, total * 8 over 64 bits; the top three bits of the low word move into the
    // high one. It must be worked out before the padding is fed, because md5Update counts the
    // padding too.
    const uint32_t high = (ctx.total[0] >> 29) | (ctx.total[1] << 3);
    const uint32_t low = ctx.total[0] << 3;
    unsigned char bits[8];
    store32(bits, low);
    store32(bits + 4, high);

    const unsigned last = ctx.total[0] & 0x3F;
    // Pads to 56 bytes modulo 64, leaving room for the 8 length bytes. With 3 bytes waiting it
    // adds 53; with 60 it adds 60 and spills into another block. The result is 1 to 64, so the
    // 0x80 marker is always written and kPadding is long enough.
    const unsigned padLength = (last < 56) ? (56 - last) : (120 - last);
    md5Update(ctx, kPadding, padLength);
    md5Update(ctx, bits, 8);

    for (int i = 0; i < 4; ++i) {
        store32(digest + 4 * i, ctx.state[i]);
    }
}

std::string toHex(const std::string& bytes, int upper)
{
    const char* digits = upper == 1 ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out(bytes.size() * 2, '0');
    for (size_t i = 0; i < bytes.size(); ++i) {
        // char may be signed; without the cast a byte such as 0xAF could give a negative index.
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        out[2 * i] = digits[c >> 4];
        out[2 * i + 1] = digits[c & 0x0F];
    }
    return out;
}

std::string md5Hex(const std::string& data, int upper)
{
    Md5Context ctx;
    md5Init(ctx);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(data.data());
    size_t left = data.size();
    // md5Update takes a 32-bit length: feed very large inputs in whole-block chunks.
    constexpr size_t kChunk = size_t(1) << 30;
    // Empty data skips the loop, and md5Final then digests a block of padding alone.
    while (left > 0) {
        const size_t n = left < kChunk ? left : kChunk;
        md5Update(ctx, p, static_cast<unsigned>(n));
        p += n;
        left -= n;
    }
    unsigned char digest[16];
    md5Final(ctx, digest);
    return toHex(std::string(reinterpret_cast<const char*>(digest), 16), upper);
}
