// The QQ/WeChat sign-in page text: where its JSON object is cut out and what it says.
#include "ThirdLoginResult.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Kind = ThirdLoginResult::Kind;

TEST(ThirdLoginResult, CutsTheSpanFromTheFirstBraceToTheLastAndReadsIt)
{
    // One input text and the complete expected outcome; the name identifies the row in a failure
    // message.
    struct Case
    {
        const char* name;
        std::string text;
        Kind kind;
        // The cut span is kept even when it does not parse, so a BadJson row expects text here
        // while a NoJson row expects none.
        std::string jsonText;
        int code;
        std::string msg;
        std::string userId;
    };
    // Its "ok" message is expected to come back empty, because msg is filled only for a refusal.
    // The numeric userId 9 is read as the text "9".
    const std::string ok =
        R"({"code":200,"msg":"ok","data":{"userId":9,"sessionId":"s","programId":"p"}})";
    // When the last closing brace stands before the first opening one, the span runs from the
    // opening brace to the end of the text, and the result is BadJson. A text that lacks either
    // brace is NoJson. The code may be a number or text, so "200" also signs in.
    const std::vector<Case> cases = {
        {"empty", "", Kind::Empty, "", 0, "", ""},
        {"only json", ok, Kind::SignedIn, ok, 200, "", "9"},
        {"words around", "登录成功\n" + ok + "\n请稍候", Kind::SignedIn, ok, 200, "", "9"},
        {"code as text", R"({"code":"200","data":{"userId":"u"}})", Kind::SignedIn,
         R"({"code":"200","data":{"userId":"u"}})", 200, "", "u"},
        {"no data", R"({"code":200})", Kind::SignedIn, R"({"code":200})", 200, "", ""},
        {"no opening brace", "code 200 }", Kind::NoJson, "", 0, "", ""},
        {"no closing brace", "{ code 200", Kind::NoJson, "", 0, "", ""},
        {"no braces", "登录失败", Kind::NoJson, "", 0, "", ""},
        {"last brace before first", "} x {\"code\":200", Kind::BadJson, "{\"code\":200", 0, "", ""},
        {"not json", "a {code: 200} b", Kind::BadJson, "{code: 200}", 0, "", ""},
        {"no code", R"({"msg":"busy"})", Kind::Refused, R"({"msg":"busy"})", 0, "busy", ""},
        {"other code", R"({"code":-3,"msg":"过期"})", Kind::Refused, R"({"code":-3,"msg":"过期"})",
         -3, "过期", ""},
        {"other code no msg", R"({"code":500})", Kind::Refused, R"({"code":500})", 500, "", ""},
    };
    for (const Case& c : cases) {
        const ThirdLoginResult r = ThirdLoginResult::evaluate(c.text);
        EXPECT_EQ(r.kind, c.kind) << c.name;
        EXPECT_EQ(r.jsonText, c.jsonText) << c.name;
        // Only the two kinds that come from readable JSON carry a code; the others must report 0.
        EXPECT_EQ(r.code, c.kind == Kind::SignedIn || c.kind == Kind::Refused ? c.code : 0)
            << c.name;
        EXPECT_EQ(r.msg, c.msg) << c.name;
        EXPECT_EQ(r.info.userId, c.userId) << c.name;
    }
}

TEST(ThirdLoginResult, SignedInCarriesEveryFieldOfData)
{
    // Words on both sides make the fields pass through the cutting step as well, and the numeric
    // userId has to come out as "42".
    const ThirdLoginResult r = ThirdLoginResult::evaluate(
        R"(x {"code":200,"data":{"programId":"p-1","userId":42,"nickname":"Ann",)"
        R"("sessionId":"s-9","avatar":"https://a/b.png"}} y)");
    ASSERT_EQ(r.kind, Kind::SignedIn);
    EXPECT_EQ(r.info.programId, "p-1");
    EXPECT_EQ(r.info.userId, "42");
    EXPECT_EQ(r.info.nickname, "Ann");
    EXPECT_EQ(r.info.sessionId, "s-9");
    EXPECT_EQ(r.info.avatar, "https://a/b.png");
}

} // namespace
