#pragma once

#include <cstddef>
#include <cstdint>

// Commands of the room-message protocol; any other command from the server is a room event.
enum ChatCommand : uint16_t
{
    ChatCmdLogin = 101,
    ChatCmdHeartbeat = 104,
    ChatCmdHeartbeatReply = 1104,
};

// The 8 bytes in front of every room-message frame, all fields big-endian on the wire. The body
// (a serialised Show::strAvg) follows directly; there is no delimiter or checksum.
struct ChatFrameHeader
{
    static constexpr size_t kSize = 8;

    uint16_t reserved = 0; // 0 when sent, ignored when received
    uint16_t command = 0;
    uint32_t bodyLength = 0;

    // Writes the kSize wire bytes to out.
    void write(char* out) const
    {
        auto* p = reinterpret_cast<unsigned char*>(out);
        p[0] = static_cast<unsigned char>(reserved >> 8);
        p[1] = static_cast<unsigned char>(reserved);
        p[2] = static_cast<unsigned char>(command >> 8);
        p[3] = static_cast<unsigned char>(command);
        p[4] = static_cast<unsigned char>(bodyLength >> 24);
        p[5] = static_cast<unsigned char>(bodyLength >> 16);
        p[6] = static_cast<unsigned char>(bodyLength >> 8);
        p[7] = static_cast<unsigned char>(bodyLength);
    }

    // Reads kSize wire bytes from in.
    static ChatFrameHeader read(const char* in)
    {
        const auto* p = reinterpret_cast<const unsigned char*>(in);
        ChatFrameHeader h;
        h.reserved = static_cast<uint16_t>((p[0] << 8) | p[1]);
        h.command = static_cast<uint16_t>((p[2] << 8) | p[3]);
        h.bodyLength = (uint32_t(p[4]) << 24) | (uint32_t(p[5]) << 16) | (uint32_t(p[6]) << 8) |
                       uint32_t(p[7]);
        return h;
    }
};
