// Frame header and message schema of the room-message protocol, at the byte level.
#include "ChatFrameHeader.h"
#include "ChatRoomServer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string bytes(std::initializer_list<int> list)
{
    std::string s;
    for (int b : list) {
        s.push_back(static_cast<char>(b));
    }
    return s;
}

TEST(ChatFrameHeader, WritesBigEndianFields)
{
    struct Case
    {
        uint16_t command;
        uint32_t length;
        std::string wire;
    };
    const std::vector<Case> cases = {
        {104, 0, bytes({0, 0, 0, 0x68, 0, 0, 0, 0})},
        {101, 56, bytes({0, 0, 0, 0x65, 0, 0, 0, 0x38})},
        {1104, 0, bytes({0, 0, 0x04, 0x50, 0, 0, 0, 0})},
        {0xfffe, 0x80000000u, bytes({0, 0, 0xff, 0xfe, 0x80, 0, 0, 0})},
        {2001, 0x01020304u, bytes({0, 0, 0x07, 0xd1, 1, 2, 3, 4})},
    };
    for (const Case& c : cases) {
        ChatFrameHeader h;
        h.command = c.command;
        h.bodyLength = c.length;
        std::string out(ChatFrameHeader::kSize, 'x');
        h.write(&out[0]);
        EXPECT_EQ(out, c.wire) << c.command;

        const ChatFrameHeader back = ChatFrameHeader::read(c.wire.data());
        EXPECT_EQ(back.command, c.command);
        EXPECT_EQ(back.bodyLength, c.length);
        EXPECT_EQ(back.reserved, 0);
    }
}

TEST(ChatFrameHeader, ReservedBytesAreReadButCarryNoMeaning)
{
    const std::string wire = bytes({0xab, 0xcd, 0x04, 0x50, 0, 0, 0, 9});
    const ChatFrameHeader h = ChatFrameHeader::read(wire.data());
    EXPECT_EQ(h.reserved, 0xabcd);
    EXPECT_EQ(h.command, ChatCmdHeartbeatReply);
    EXPECT_EQ(h.bodyLength, 9u);
}

// The login body of a 4-byte programId, a 13-byte host and an 18-byte client id is 56 bytes.
TEST(StrAvg, LoginBodyHasTheDocumentedBytes)
{
    const std::string clientId = "青禾星屿123456";
    ASSERT_EQ(clientId.size(), 18u);
    const std::string body =
        ChatRoomServer::strAvg({"1234", "chat.test.com", "0", clientId, "{\"type\":0}"});

    const std::string expected =
        bytes({0x0a, 4}) + "1234" + bytes({0x0a, 13}) + "chat.test.com" + bytes({0x0a, 1, 0x30}) +
        bytes({0x0a, 18}) + clientId +
        bytes({0x0a, 0x0a, 0x7b, 0x22, 0x74, 0x79, 0x70, 0x65, 0x22, 0x3a, 0x30, 0x7d});
    EXPECT_EQ(body.size(), 56u);
    EXPECT_EQ(body, expected);
}

TEST(StrAvg, EmptyAndLongElements)
{
    // An empty first string is still a field: 0A 00.
    EXPECT_EQ(ChatRoomServer::strAvg({"", "x"}), bytes({0x0a, 0, 0x0a, 1, 'x'}));
    // 200 bytes take a two-byte varint length: C8 01.
    const std::string longText(200, 'a');
    EXPECT_EQ(ChatRoomServer::strAvg({longText}), bytes({0x0a, 0xc8, 0x01}) + longText);
}

TEST(StrAvg, ElementsAreBytesNotText)
{
    // Bytes that are not UTF-8 pass both ways unchanged.
    const std::string raw = bytes({0xff, 0x00, 0xc3, 0x28});
    std::vector<std::string> back;
    ASSERT_TRUE(ChatRoomServer::decodeStrAvg(ChatRoomServer::strAvg({raw, "b"}), back));
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0], raw);
}

} // namespace
