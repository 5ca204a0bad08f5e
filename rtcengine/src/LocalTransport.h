// Same-machine transport of the engine: one Unix datagram socket per channel member in a
// private (0700) folder of the user's runtime folder. Pictures travel as numbered fragments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vxrtc {

enum class MessageType : uint8_t
{
    Hello = 1, // a member announces itself
    Bye = 2,   // a member leaves
    Ping = 3,  // liveness probe
    Video = 4, // one fragment of a packed I420 picture
};

// Fixed header in front of every datagram, host byte order (both ends are on this machine).
struct MessageHeader
{
    uint32_t magic;
    uint8_t type;
    uint8_t reserved[3];
    uint32_t uid;    // sender
    uint32_t seq;    // picture number (Video)
    uint32_t offset; // fragment position in the packed picture (Video)
    uint32_t total;  // packed picture size (Video)
    int32_t width;
    int32_t height;
    int64_t renderTimeMs;
};

constexpr uint32_t kMagic = 0x56585254; // "VXRT"
constexpr size_t kMaxFragment = 60 * 1024;
constexpr size_t kMaxDatagram = sizeof(MessageHeader) + kMaxFragment;
constexpr int kMaxPictureSide = 4096;

// Packed I420 size of a width x height picture (chroma rounded up for odd sizes).
size_t packedI420Size(int width, int height);

// Creates (mode 0700) or checks the engine's folder for this app id and channel and returns
// its path; empty on failure with the reason in *error.
std::string channelFolder(const std::string& appId, const std::string& channel, std::string* error);

// Socket path of member uid in a channel folder.
std::string memberPath(const std::string& folder, uint32_t uid);

// Binds a non-blocking datagram socket at path; a stale file of a dead member is replaced.
// Returns the descriptor, or -1 with *inUse true when a live member already holds the path.
int bindMember(const std::string& path, bool* inUse);

// Sends one datagram to path; returns 0 or the errno value. A blocking send waits for room in
// the receiver's queue for about 100 ms at most, then gives up with EAGAIN.
int sendTo(int fd, const std::string& path, const void* data, size_t size, bool block);

int64_t monotonicMs();

} // namespace vxrtc
