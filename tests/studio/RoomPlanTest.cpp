// The room part's decisions without a window: when the co-host state is polled, what a pk-info
// reply does, and the room page token's text and address.
#include "RoomPlan.h"

#include <gtest/gtest.h>

#include <json/json.h>

namespace {

TEST(RoomPlan, CoHostPollNeedsABroadcastTenSecondsAndThreeReplacements)
{
    struct Case
    {
        bool living;
        int64_t now, last;
        int replacements;
        bool due;
    } cases[] = {
        {true, 1010, 1000, 3, true},
        {true, 1009, 1000, 3, false},
        {true, 1010, 1000, 2, false},
        {false, 1100, 1000, 9, false},
        {true, 2000, 1000, 7, true},
        // The clock set back: no poll until it has caught up.
        {true, 900, 1000, 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.living << " " << c.now << " " << c.last << " " << c.replacements);
        EXPECT_EQ(RoomPlan::pkPollDue(c.living, c.now, c.last, c.replacements), c.due);
    }
}

TEST(RoomPlan, PkInfoCodes)
{
    EXPECT_EQ(RoomPlan::pkReply(200), RoomPlan::PkAction::Attach);
    EXPECT_EQ(RoomPlan::pkReply(-1240), RoomPlan::PkAction::Keep);
    for (int code : {-1, 0, 201, 500, -1241})
        EXPECT_EQ(RoomPlan::pkReply(code), RoomPlan::PkAction::Remove) << code;
    EXPECT_EQ(RoomPlan::pkChannel("12", "34"), "12-34");
    EXPECT_EQ(RoomPlan::pkChannel("12", ""), "12-");
}

TEST(RoomPlan, TokenTextIsCompactJsonOfFourStringsInKeyOrder)
{
    EXPECT_EQ(RoomPlan::roomTokenText("2002", "s-1", "1001", 42),
              "{\"programId\":\"1001\",\"sessionId\":\"s-1\",\"timestamp\":\"42\","
              "\"userId\":\"2002\"}\n");
    // Texts that need escaping stay valid JSON.
    const std::string text = RoomPlan::roomTokenText("a\"b", "", "中文", 10);
    Json::Value parsed;
    ASSERT_TRUE(Json::Reader().parse(text, parsed));
    EXPECT_EQ(parsed["userId"].asString(), "a\"b");
    EXPECT_EQ(parsed["programId"].asString(), "中文");
}

TEST(RoomPlan, PageAddressAppendsTheToken)
{
    EXPECT_EQ(RoomPlan::roomPageAddress("https://site.test/auth/enter-room", "ab-_=="),
              "https://site.test/auth/enter-room?token=ab-_==");
}

} // namespace
