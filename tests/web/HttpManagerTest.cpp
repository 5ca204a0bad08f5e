#include "WebApi.h"

#include "WebApiFixture.h"

#include <QString>

namespace webapitest {
namespace {

// What one API callback received.
struct Decoded
{
    bool done = false;
    bool timedOut = false;
    int code = 0;
    std::string msg;
    Json::Value data;
    size_t inFlightDuringCallback = 0;
};

class HttpManagerTest : public WebApiFixture
{
protected:
    std::shared_ptr<Decoded> post(const std::string& path)
    {
        auto d = std::make_shared<Decoded>();
        Params params;
        manager()->post(
            path, params,
            [d](bool timedOut, int code, const std::string& msg, const Json::Value& data) {
                d->done = true;
                d->timedOut = timedOut;
                d->code = code;
                d->msg = msg;
                d->data = data;
                d->inFlightDuringCallback = manager()->inFlightCount();
            },
            true);
        return d;
    }
};

enum class Data
{
    Null,
    Object,
    Array
};

TEST_F(HttpManagerTest, ReplyEnvelopeIsDecodedAsTheTableSays)
{
    const std::string deep = std::string(200000, '[') + std::string(200000, ']');
    const std::string hugeMsg(1024 * 1024, 'm');
    const struct
    {
        const char* name;
        int status;
        std::string body;
        int code;
        std::string msg;
        Data data;
    } cases[] = {
        {"success", 200, R"({"code":200,"msg":"ok","data":{"a":1}})", 200, "ok", Data::Object},
        {"code as a string", 200, R"({"code":"200","msg":"ok","data":{}})", 200, "ok",
         Data::Object},
        {"no code", 200, R"({"msg":"x"})", 0, "x", Data::Null},
        {"msg as a number, data a string", 200, R"({"code":5,"msg":7,"data":"s"})", 5, "7",
         Data::Null},
        {"data a number", 200, R"({"code":5,"data":3})", 5, "", Data::Null},
        {"data an array", 200, R"({"code":5,"data":[1,2]})", 5, "", Data::Array},
        {"comments allowed", 200, "{\"code\":201 /* note */, // more\n\"msg\":\"m\"}", 201, "m",
         Data::Null},
        {"JSON null", 200, "null", 0, "", Data::Null},
        {"empty array", 200, "[]", 0, "", Data::Null},
        {"a bare number", 200, "42", 0, "", Data::Null},
        {"not JSON", 200, "<html>busy</html>", -10000, "", Data::Null},
        {"empty body", 200, "", -10000, "", Data::Null},
        {"nesting beyond any stack", 200, deep, -10000, "", Data::Null},
        {"huge body", 200, R"({"code":200,"msg":")" + hugeMsg + R"("})", 200, hugeMsg, Data::Null},
        {"HTTP 404", 404, "not here", -10001, "", Data::Null},
        {"HTTP 500 with a JSON body", 500, R"({"code":200,"msg":"ok"})", -10001, "", Data::Null},
    };
    // What the host would be told: the interface layer shows these in its toast.
    QString notice;
    int noticeMs = 0;
    HttpManager::setNetworkNoticeHook([&](const QString& text, int ms) {
        notice = text;
        noticeMs = ms;
    });
    for (const auto& c : cases) {
        server.setReply("decode", c.status, QByteArray::fromStdString(c.body));
        notice.clear();
        noticeMs = 0;
        auto d = post("decode");
        ASSERT_TRUE(vxtest::waitUntil([&] { return d->done; }, 8000)) << c.name;
        EXPECT_FALSE(d->timedOut) << c.name;
        EXPECT_EQ(d->code, c.code) << c.name;
        EXPECT_EQ(d->msg.size(), c.msg.size()) << c.name;
        EXPECT_TRUE(d->msg == c.msg) << c.name;
        const Data got = d->data.isObject()  ? Data::Object
                         : d->data.isArray() ? Data::Array
                                             : Data::Null;
        EXPECT_EQ(int(got), int(c.data)) << c.name;
        EXPECT_TRUE(d->data.isObject() || d->data.isArray() || d->data.isNull()) << c.name;
        // A network failure, and only that, tells the host through the toast.
        EXPECT_EQ(notice == QString::fromUtf8("网络异常") && noticeMs == 3000, c.code == -10001)
            << c.name;
    }
    HttpManager::setNetworkNoticeHook(nullptr);
}

TEST_F(HttpManagerTest, ClockRejectedAsksTheServerTimeOnceBeforeTheCaller)
{
    const long long now = std::time(nullptr);
    server.setReply("v1/program/start-live", 200, R"({"code":-12,"msg":"bad clock"})");
    server.setReply("site/time", 200,
                    QByteArray(R"({"code":200,"data":{"time":)") + QByteArray::number(now + 1000) +
                        "}}");
    auto d = post("v1/program/start-live");
    ASSERT_TRUE(vxtest::waitUntil([&] { return d->done; }, 8000));
    EXPECT_EQ(d->code, -12);
    EXPECT_EQ(d->msg, "bad clock");
    // The start-live request itself and the new "site/time" request.
    EXPECT_EQ(d->inFlightDuringCallback, 2u);
    ASSERT_TRUE(vxtest::waitUntil([&] { return manager()->inFlightCount() == 0; }, 8000));
    EXPECT_EQ(server.requests("site/time").size(), 1);
    EXPECT_EQ(server.requests("v1/program/start-live").size(), 1);
    EXPECT_NEAR(serverTimeOffset, 1000, 5);
}

TEST_F(HttpManagerTest, ClockRejectedOnSiteTimeAsksAgain)
{
    server.setReply("site/time", 200, R"({"code":-12})");
    WebApi::getServerTime(nullptr);
    ASSERT_TRUE(server.waitForRequests(3, 8000));
    // Once the server takes the clock, the asking stops.
    server.setReply("site/time", 200, R"({"code":200,"data":{"time":"1"}})");
    ASSERT_TRUE(vxtest::waitUntil([&] { return manager()->inFlightCount() == 0; }, 8000));
    const int asked = server.requests("site/time").size();
    vxtest::waitUntil([] { return false; }, 200);
    EXPECT_EQ(server.requests("site/time").size(), asked);
}

TEST_F(HttpManagerTest, GetByUrlHandsTheRawReplyBack)
{
    const struct
    {
        int status;
        QByteArray body;
        bool error;
    } cases[] = {{200, "\x89PNG raw bytes", false}, {404, "gone", true}};
    for (const auto& c : cases) {
        server.setReply("img/avatar.png", c.status, c.body, "image/png");
        bool done = false;
        int errorCode = 0;
        std::string body;
        manager()->getByUrl(base() + "img/avatar.png",
                            [&](bool timedOut, int err, const std::string& b) {
                                done = true;
                                EXPECT_FALSE(timedOut);
                                errorCode = err;
                                body = b;
                            });
        ASSERT_TRUE(vxtest::waitUntil([&] { return done; }, 8000));
        EXPECT_EQ(errorCode != 0, c.error);
        EXPECT_EQ(body, c.body.toStdString());
    }
    const auto reqs = server.requests("img/avatar.png");
    ASSERT_EQ(reqs.size(), 2);
    EXPECT_EQ(reqs[0].method, "GET");
    const Params sent = receivedParams(reqs[0]);
    EXPECT_EQ(sent.size(), 6u);
    EXPECT_EQ(sent.at("sign"), expectedSign(sent));
}

TEST_F(HttpManagerTest, ManyRequestsInFlightEachReportOnce)
{
    // Ids drawn in the same millisecond may meet; none may take another request's place.
    server.setReply("many", 200, R"({"code":200})");
    std::vector<std::shared_ptr<Decoded>> all;
    for (int i = 0; i < 20; ++i)
        all.push_back(post("many"));
    EXPECT_EQ(manager()->inFlightCount(), 20u);
    ASSERT_TRUE(vxtest::waitUntil(
        [&] { return std::all_of(all.begin(), all.end(), [](auto& d) { return d->done; }); },
        20000));
    for (const auto& d : all)
        EXPECT_EQ(d->code, 200);
    EXPECT_EQ(server.requests("many").size(), 20);
}

} // namespace
} // namespace webapitest
