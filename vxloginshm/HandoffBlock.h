#ifndef VXLOGINSHM_HANDOFFBLOCK_H
#define VXLOGINSHM_HANDOFFBLOCK_H

#include <cstddef>

// Byte layout of the hand-off block. Texts are UTF-16LE, lengths signed 32-bit little-endian byte
// counts; the 12 bytes after each length stay zero.
namespace handoffblock {

constexpr std::size_t kSize = 0x200210;

constexpr std::size_t kTitleOffset = 0x000;
constexpr std::size_t kTitleBytes = 16;
constexpr std::size_t kUrlOffset = 0x010;
constexpr std::size_t kUrlBytes = 512;

constexpr std::size_t kTextLengthOffset = 0x210;
constexpr std::size_t kTextOffset = 0x220;
constexpr std::size_t kCookieLengthOffset = 0x100210;
constexpr std::size_t kCookieOffset = 0x100220;
constexpr std::size_t kAreaBytes = 0xFFFF0; // each of the text and cookie areas

// Extra bytes counted into the stored page text length beyond its units.
constexpr std::size_t kTextLengthExtra = 100;

static_assert(kUrlOffset + kUrlBytes == kTextLengthOffset, "address ends at the text length");
static_assert(kTextOffset + kAreaBytes == kCookieLengthOffset,
              "text area ends at the cookie length");
static_assert(kCookieOffset + kAreaBytes == kSize, "cookie area ends the block");

} // namespace handoffblock

#endif
