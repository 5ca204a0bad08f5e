/*
 * Checks the WebApi calls in both directions against a scripted HTTPS peer: the request that
 * reaches the server, and the listener call made from its reply. Each test scripts its replies
 * first, starts its calls, waits until the answers are in, and only then reads the recorder, the
 * server's request list or the log. The recorders are locals of the tests, so a test has to wait
 * for its answers before it returns.
 */
#include "WebApi.h"

#include "WebApiFixture.h"

#include "BleLog.h"

#include <QFile>

#include <climits>
#include <ctime>
#include <functional>
#include <sstream>
#include <vector>

namespace webapitest {
namespace {

// Implements every listener and writes each call down as one line of text.
class RecordingListener : public OnMainListener,
                          public OnLoginFinishedListener,
                          public OnStartListener,
                          public OnSaveLiveTimeListener,
                          public OnAppUpdateListener
{
public:
    std::vector<std::string> calls;

    void onGetPushStream(int code, const std::string& msg, const std::string& url) override
    {
        add("onGetPushStream", {std::to_string(code), msg, url});
    }
    void onStartLive(int code, const std::string& msg) override
    {
        add("onStartLive", {std::to_string(code), msg});
    }
    void onStopLive(int code, const std::string& msg) override
    {
        add("onStopLive", {std::to_string(code), msg});
    }
    void onCheckEnterRoom(int code, const RoomServerInfo& info) override
    {
        add("onCheckEnterRoom",
            {std::to_string(code), std::to_string(info.dataPort), info.serverDomain});
    }
    void onGetPublicKey(int code, const std::string& pubKey, bool noEnter) override
    {
        add("onGetPublicKey", {std::to_string(code), pubKey, noEnter ? "true" : "false"});
    }
    void onGetPkInfo(int code, const PkInfo& info) override
    {
        add("onGetPkInfo", {std::to_string(code), info.launchUserId, info.pkUserId});
    }
    void onUploadFile(int code, bool closing) override
    {
        add("onUploadFile", {std::to_string(code), closing ? "true" : "false"});
    }
    void onLoginSuccess(const LoginUserInfo& info) override
    {
        add("onLoginSuccess",
            {info.programId, info.userId, info.nickname, info.sessionId, info.avatar});
    }
    void onLoginFailed(int code, const std::string& msg) override
    {
        add("onLoginFailed", {std::to_string(code), msg});
    }
    void onGetServerTime() override { add("onGetServerTime", {}); }
    void onGetUrlSuc(int code, const CommonUrlInfo& info) override
    {
        add("onGetUrlSuc",
            {std::to_string(code), info.qqLoginUrl, info.wechatLoginUrl, info.enterRoomUrl});
    }
    void onSaveLiveTime(int code, const std::string& msg) override
    {
        add("onSaveLiveTime", {std::to_string(code), msg});
    }
    // Four record fields follow the code and message, so an empty record with no message reads
    // 200|||||, with five empty places.
    void onAppCheckUpdate(int code, const std::string& msg, const AppUpdateInfo& info) override
    {
        add("onAppCheckUpdate", {std::to_string(code), msg, info.updateType, info.md5Value,
                                 info.pkgUrl, info.newVersion});
    }

private:
    // Joins the arguments with a bar: onStartLive with 200 and started becomes
    // onStartLive(200|started). An empty argument keeps its bar, which tells an empty field from
    // an absent one; no arguments at all give onGetServerTime(). Bars inside a value are not
    // escaped, so scripted texts should be free of them.
    void add(const std::string& name, const std::vector<std::string>& args)
    {
        std::string line = name + "(";
        for (size_t i = 0; i < args.size(); ++i)
            line += (i ? "|" : "") + args[i];
        calls.push_back(line + ")");
    }
};

// One row of the endpoint table: a call to make, the reply to script, the request expected on the
// wire and the single listener line expected back.
struct EndpointCase
{
    const char* name;
    std::function<void(RecordingListener*)> call;
    const char* path;
    const char* method;
    Params ownParams; // besides the common set
    // The HTTP status, apart from the code field inside the JSON reply; a row may set 500 here and
    // 200 there.
    int status;
    std::string reply;
    std::string expectedCall;
};

// Adds to the fixture a small binary file for the upload tests, kept in the same temporary
// directory and removed with it.
class WebApiTest : public WebApiFixture
{
protected:
    void SetUp() override
    {
        WebApiFixture::SetUp();
        // A failed ASSERT in the base set-up leaves only that function, so it has to be asked for
        // here before the directory is used.
        if (HasFatalFailure())
            return;
        uploadPath = dir.filePath("tmpfile.zip").toStdString();
        QFile f(QString::fromStdString(uploadPath));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // The length is given because the data holds a zero byte: 4 + 9 + 1 + 4 = 18. Taken as a
        // plain C string it would end at 13 bytes. The file is closed when f goes out of scope, so
        // the bytes are written before a test reads them.
        f.write(QByteArray("PK\x03\x04zip-bytes\0tail", 18));
    }
    std::string uploadPath;
};

// Runs every row through the same steps with a fresh recorder. Whether the reply is normal, an
// error code, an HTTP failure or data of the wrong shape, the listener has to hear exactly one
// call.
TEST_F(WebApiTest, EveryEndpointSendsItsParametersAndBuildsItsRecord)
{
    const Params host = {{"programId", "1001"}, {"userId", "2002"}};
    // Never created, so the upload has nothing to read; its row still expects a request to go out
    // and the listener to get the server's code 7.
    const std::string missing = dir.filePath("missing.zip").toStdString();
    // Some rules the rows fix: an unreadable public key reply gives -10000, an HTTP failure at
    // sign-in -10001. A refused push address is reported without its url, though the reply has
    // one. The room check takes only the first server of the list, so a 7 in first place gives an
    // empty record even with an object second. A co-host pair lacking one member gives two empty
    // ids, while a member of the wrong type empties just its own. The port may come as a number or
    // as text.
    const EndpointCase cases[] = {
        {"site/time",
         [](auto* l) { WebApi::getServerTime(l); },
         "site/time",
         "GET",
         {},
         200,
         R"({"code":200,"data":{"time":12}})",
         "onGetServerTime()"},
        {"site/time failing",
         [](auto* l) { WebApi::getServerTime(l); },
         "site/time",
         "GET",
         {},
         500,
         "",
         "onGetServerTime()"},
        {"sign-in",
         [](auto* l) {
             Params p = {{"identity", "host1"}, {"password", "5f933566e6a228758725650790720349"}};
             WebApi::anchorLogin(p, l);
         },
         "v1/user/anchor-login",
         "POST",
         {{"identity", "host1"}, {"password", "5f933566e6a228758725650790720349"}},
         200,
         R"({"code":200,"msg":"ok","data":{"programId":77,"userId":12345,"nickname":"主播",)"
         R"("sessionId":"s-9","avatar":"https://a.example/x.png"}})",
         "onLoginSuccess(77|12345|主播|s-9|https://a.example/x.png)"},
        {"sign-in refused",
         [](auto* l) {
             Params p = {{"identity", "host1"}, {"password", "x"}};
             WebApi::anchorLogin(p, l);
         },
         "v1/user/anchor-login",
         "POST",
         {{"identity", "host1"}, {"password", "x"}},
         200,
         R"({"code":-3,"msg":"wrong password","data":{"userId":"1"}})",
         "onLoginFailed(-3|wrong password)"},
        {"sign-in, network failure",
         [](auto* l) {
             // The body says 200 but the HTTP status is 500: the status wins, and neither code nor
             // message may come from the body.
             Params p = {{"identity", "h"}, {"password", "p"}};
             WebApi::anchorLogin(p, l);
         },
         "v1/user/anchor-login",
         "POST",
         {{"identity", "h"}, {"password", "p"}},
         500,
         R"({"code":200})",
         "onLoginFailed(-10001|)"},
        {"page addresses",
         [](auto* l) { WebApi::getUrl(l); },
         "v1/common/get-url",
         "POST",
         {},
         200,
         R"({"code":200,"data":{"qqLoginUrl":"q","wechatLoginUrl":"w","enterRoomUrl":"r"}})",
         "onGetUrlSuc(200|q|w|r)"},
        {"page addresses, error code",
         [](auto* l) { WebApi::getUrl(l); },
         "v1/common/get-url",
         "POST",
         {},
         200,
         R"({"code":-5,"msg":"no","data":{"qqLoginUrl":"q"}})",
         "onGetUrlSuc(-5|q||)"},
        {"public key",
         [](auto* l) { WebApi::getPublicKey(l, true); },
         "v1/common/public-key",
         "POST",
         {},
         200,
         R"({"code":200,"data":{"pubKey":"S0VZ"}})",
         "onGetPublicKey(200|S0VZ|true)"},
        {"public key, unreadable reply",
         [](auto* l) { WebApi::getPublicKey(l, false); },
         "v1/common/public-key",
         "POST",
         {},
         200,
         "<html>",
         "onGetPublicKey(-10000||false)"},
        {"room check, two servers", [](auto* l) { WebApi::checkEnterRoom(l); },
         "v1/room/check-enter-room", "POST", host, 200,
         R"({"code":200,"data":{"roomServerList":[{"dataPort":9001,"serverDomain":"a.example"},)"
         R"({"dataPort":9002,"serverDomain":"b.example"}]}})",
         "onCheckEnterRoom(200|9001|a.example)"},
        {"room check, port as text", [](auto* l) { WebApi::checkEnterRoom(l); },
         "v1/room/check-enter-room", "POST", host, 200,
         R"({"code":200,"data":{"roomServerList":[{"dataPort":"9003","serverDomain":"c"}]}})",
         "onCheckEnterRoom(200|9003|c)"},
        {"room check, empty list", [](auto* l) { WebApi::checkEnterRoom(l); },
         "v1/room/check-enter-room", "POST", host, 200,
         R"({"code":200,"data":{"roomServerList":[]}})", "onCheckEnterRoom(200|0|)"},
        {"room check, list of the wrong type", [](auto* l) { WebApi::checkEnterRoom(l); },
         "v1/room/check-enter-room", "POST", host, 200,
         R"({"code":200,"data":{"roomServerList":{"dataPort":1}}})", "onCheckEnterRoom(200|0|)"},
        {"room check, data a string", [](auto* l) { WebApi::checkEnterRoom(l); },
         "v1/room/check-enter-room", "POST", host, 200, R"({"code":200,"data":"oops"})",
         "onCheckEnterRoom(200|0|)"},
        {"room check, first entry not an object", [](auto* l) { WebApi::checkEnterRoom(l); },
         "v1/room/check-enter-room", "POST", host, 200,
         R"({"code":200,"data":{"roomServerList":[7,{"dataPort":1}]}})",
         "onCheckEnterRoom(200|0|)"},
        {"push address",
         [](auto* l) { WebApi::getPushStream(l); },
         "v1/program/get-push-stream",
         "POST",
         {{"programId", "1001"}, {"userId", "2002"}, {"platformType", "ENT"}, {"liveType", "PC"}},
         200,
         R"({"code":"200","msg":"ok","data":{"source":"rtmp://in.example/live/k"}})",
         "onGetPushStream(200|ok|rtmp://in.example/live/k)"},
        {"push address refused",
         [](auto* l) { WebApi::getPushStream(l); },
         "v1/program/get-push-stream",
         "POST",
         {{"programId", "1001"}, {"userId", "2002"}, {"platformType", "ENT"}, {"liveType", "PC"}},
         200,
         R"({"code":-1133,"msg":"still live","data":{"source":"rtmp://x"}})",
         "onGetPushStream(-1133|still live|)"},
        {"start",
         [](auto* l) { WebApi::startLive(1280, 720, l); },
         "v1/program/start-live",
         "POST",
         {{"programId", "1001"},
          {"userId", "2002"},
          {"width", "1280"},
          {"height", "720"},
          {"platformType", "ENT"},
          {"liveType", "PC"}},
         200,
         R"({"code":200,"msg":"started"})",
         "onStartLive(200|started)"},
        {"stop", [](auto* l) { WebApi::stopLive(l); }, "v1/program/stop-live", "POST", host, 200,
         R"({"code":200,"msg":"stopped"})", "onStopLive(200|stopped)"},
        {"live time, final",
         [](auto* l) { WebApi::saveLiveTime(15, true, l); },
         "v1/program/save-live-time",
         "POST",
         {{"programId", "1001"}, {"userId", "2002"}, {"stop", "1"}, {"validTime", "15"}},
         200,
         R"({"code":-1135,"msg":"not live"})",
         "onSaveLiveTime(-1135|not live)"},
        {"live time",
         [](auto* l) { WebApi::saveLiveTime(30, false, l); },
         "v1/program/save-live-time",
         "POST",
         {{"programId", "1001"}, {"userId", "2002"}, {"stop", "0"}, {"validTime", "30"}},
         200,
         R"({"code":200,"msg":"ok"})",
         "onSaveLiveTime(200|ok)"},
        {"update check",
         [](auto* l) { WebApi::appCheckUpdate(l); },
         "v1/version/client",
         "POST",
         {},
         200,
         R"({"code":200,"msg":"ok","data":{"updateType":1,"md5Value":"abc","pkgUrl":"https://d/)"
         R"(s.exe","newVersion":"1.0.0.2"}})",
         "onAppCheckUpdate(200|ok|1|abc|https://d/s.exe|1.0.0.2)"},
        {"update check, data an array",
         [](auto* l) { WebApi::appCheckUpdate(l); },
         "v1/version/client",
         "POST",
         {},
         200,
         R"({"code":200,"data":[{"updateType":1}]})",
         "onAppCheckUpdate(200|||||)"},
        {"co-host pair",
         [](auto* l) { WebApi::getPkInfo(l); },
         "v1/pk/pk-info",
         "POST",
         {{"programId", "1001"}},
         200,
         R"({"code":200,"data":{"launchUserInfo":{"userId":11},"pkUserInfo":{"userId":"22"}}})",
         "onGetPkInfo(200|11|22)"},
        {"co-host pair with one member missing",
         [](auto* l) { WebApi::getPkInfo(l); },
         "v1/pk/pk-info",
         "POST",
         {{"programId", "1001"}},
         200,
         R"({"code":200,"data":{"launchUserInfo":{"userId":11}}})",
         "onGetPkInfo(200||)"},
        {"co-host pair, members of the wrong type",
         [](auto* l) { WebApi::getPkInfo(l); },
         "v1/pk/pk-info",
         "POST",
         {{"programId", "1001"}},
         200,
         R"({"code":200,"data":{"launchUserInfo":"11","pkUserInfo":{"userId":22}}})",
         "onGetPkInfo(200||22)"},
        {"no co-host session",
         [](auto* l) { WebApi::getPkInfo(l); },
         "v1/pk/pk-info",
         "POST",
         {{"programId", "1001"}},
         200,
         R"({"code":-1240,"msg":"none"})",
         "onGetPkInfo(-1240||)"},
        {"log upload",
         [this](auto* l) { WebApi::uploadFile(uploadPath, l, true); },
         "v1/upload/live-log",
         "POST",
         {{"userId", "2002"}, {"fileType", "zip"}},
         200,
         R"({"code":200})",
         "onUploadFile(200|true)"},
        {"log upload of a missing file",
         [missing](auto* l) { WebApi::uploadFile(missing, l, false); },
         "v1/upload/live-log",
         "POST",
         {{"userId", "2002"}, {"fileType", "zip"}},
         200,
         R"({"code":7})",
         "onUploadFile(7|false)"},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.clearRequests();
        server.setReply(c.path, c.status, QByteArray::fromStdString(c.reply));
        RecordingListener listener;
        c.call(&listener);
        // The limit is longer than the 5000 ms a request gets by default, so a request that times
        // out can still be reported before the test gives up.
        ASSERT_TRUE(vxtest::waitUntil([&] { return !listener.calls.empty(); }, 8000));
        // The listener may be called while the manager still holds the request. Waiting for zero
        // lets a second, unwanted call show up in the count below, and keeps this row's traffic
        // out of the next.
        ASSERT_TRUE(vxtest::waitUntil([] { return manager()->inFlightCount() == 0; }, 8000));
        ASSERT_EQ(listener.calls.size(), 1u);
        EXPECT_EQ(listener.calls[0], c.expectedCall);

        ASSERT_EQ(server.requests().size(), 1);
        const auto req = server.requests().at(0);
        EXPECT_EQ(req.path.toStdString(), std::string("/") + c.path);
        EXPECT_EQ(req.method.toStdString(), c.method);
        // Read from the JSON body for a JSON POST and from the query otherwise; the upload rows
        // are POSTs of the second kind.
        const Params sent = receivedParams(req);
        Params own = sent;
        // erase returns 1 only for a key that was there, so the loop both proves the common keys
        // and strips them.
        for (const char* key : kCommonKeys)
            EXPECT_EQ(own.erase(key), 1u) << key;
        // An exact match, so a parameter too many fails as well, for instance an appSecret left in
        // the map.
        EXPECT_EQ(own, c.ownParams);
        EXPECT_EQ(sent.at("sign"), expectedSign(sent));
    }
}

// Parameters of an upload travel in the query, which leaves the body to the file alone: the 18
// bytes must arrive unchanged, those after the zero byte included.
TEST_F(WebApiTest, UploadSendsTheFileBytes)
{
    server.setReply("v1/upload/live-log", 200, R"({"code":200})");
    RecordingListener listener;
    WebApi::uploadFile(uploadPath, &listener, false);
    ASSERT_TRUE(vxtest::waitUntil([&] { return !listener.calls.empty(); }, 8000));
    ASSERT_EQ(server.requests().size(), 1);
    EXPECT_EQ(server.requests().at(0).body, QByteArray("PK\x03\x04zip-bytes\0tail", 18));
    EXPECT_EQ(server.requests().at(0).header("content-type"), "application/octet-stream");
}

// The offset is server time minus local time, in seconds: a reply of now + 300 has to give about
// 300. Replies with another code, an HTTP error or no usable time have to leave it alone, and the
// listener is called in all cases.
TEST_F(WebApiTest, ServerTimeSetsTheOffset)
{
    const long long now = std::time(nullptr);
    const struct
    {
        const char* name;
        int status;
        std::string reply;
        long long expectedOffset; // relative to now; LLONG_MIN: unchanged
    } cases[] = {
        {"number", 200, R"({"code":200,"data":{"time":)" + std::to_string(now + 300) + "}}", 300},
        {"numeric string", 200,
         R"({"code":200,"data":{"time":")" + std::to_string(now - 50) + "\"}}", -50},
        {"other code", 200, R"({"code":201,"data":{"time":)" + std::to_string(now + 999) + "}}",
         LLONG_MIN},
        {"network failure", 500, R"({"code":200,"data":{"time":1}})", LLONG_MIN},
        {"no time", 200, R"({"code":200,"data":{}})", LLONG_MIN},
        {"time of the wrong type", 200, R"({"code":200,"data":{"time":[1]}})", LLONG_MIN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A start value that no case expects as its result: 7 tells an untouched offset from one
        // reset to 0, and lies outside the tolerance around 300 and -50.
        serverTimeOffset = 7;
        server.setReply("site/time", c.status, QByteArray::fromStdString(c.reply));
        RecordingListener listener;
        WebApi::getServerTime(&listener);
        ASSERT_TRUE(vxtest::waitUntil([&] { return !listener.calls.empty(); }, 8000));
        EXPECT_EQ(listener.calls, std::vector<std::string>{"onGetServerTime()"});
        // LLONG_MIN marks the cases with no change. The others allow 5 seconds, for the time that
        // passes between taking now and decoding the reply.
        if (c.expectedOffset == LLONG_MIN)
            EXPECT_EQ(serverTimeOffset, 7);
        else
            EXPECT_NEAR(serverTimeOffset, c.expectedOffset, 5);
    }
    // An absurd time must not overflow: the offset wraps, nothing breaks.
    server.setReply("site/time", 200, R"({"code":200,"data":{"time":-9223372036854775808}})");
    // The scripted time is the lowest 64-bit value, so taking the local time from it leaves the
    // range. Only the listener call is awaited; the resulting offset is not checked.
    RecordingListener listener;
    WebApi::getServerTime(&listener);
    ASSERT_TRUE(vxtest::waitUntil([&] { return !listener.calls.empty(); }, 8000));
}

// Sends without a listener down both roads: an HTTP failure for the push address and a decoded
// error code for the stop.
TEST_F(WebApiTest, NullListenerStillSendsAndDecodes)
{
    server.setReply("v1/program/get-push-stream", 500, "");
    server.setReply("v1/program/stop-live", 200, R"({"code":-12})");
    server.setReply("site/time", 200, R"({"code":200,"data":{"time":1}})");
    WebApi::getPushStream(nullptr);
    WebApi::stopLive(nullptr);
    // -12 still asks the server time, with nobody listening.
    ASSERT_TRUE(vxtest::waitUntil([&] { return server.requests("site/time").size() == 1; }, 8000));
    ASSERT_TRUE(vxtest::waitUntil([] { return manager()->inFlightCount() == 0; }, 8000));
    EXPECT_EQ(server.requests().size(), 3);
}

// Sends the session id by several ways that touch the log, as a request parameter, inside a JSON
// reply and as a bare body, then searches the log file for it.
TEST_F(WebApiTest, NeitherSessionIdNorSecretReachTheLog)
{
    const std::string session = "SESSION-abc123xyz";
    UserInfo::getInstance()->sessionId = session;
    server.setReply("site/time", 200, R"({"code":200,"data":{"time":1}})");
    server.setReply("v1/user/anchor-login", 200,
                    QByteArray::fromStdString(R"({"code":200,"data":{"userId":"1","sessionId":")" +
                                              session + R"("}})"));
    // Here no key stands before the id, so maskSessionId would find nothing to cover; the last
    // checks require that this text stays out of the log too.
    server.setReply("v1/upload/live-log", 404, QByteArray::fromStdString(session));
    server.setReply("avatar.png", 200, "png");
    RecordingListener listener;
    WebApi::getServerTime(&listener);
    Params login = {{"identity", "h"}, {"password", "p"}};
    WebApi::anchorLogin(login, &listener);
    WebApi::uploadFile(uploadPath, &listener, false);
    bool avatarDone = false;
    manager()->getByUrl(base() + "avatar.png",
                        [&](bool, int, const std::string&) { avatarDone = true; });
    // Both parts are needed: the avatar callback writes to a local, which has to live until it has
    // run.
    ASSERT_TRUE(vxtest::waitUntil([&] { return listener.calls.size() == 3 && avatarDone; }, 8000));
    ASSERT_EQ(server.requests().size(), 4);

    QFile log(gLogger->getLogFilePath());
    ASSERT_TRUE(log.open(QIODevice::ReadOnly)) << log.fileName().toStdString();
    const QByteArray text = log.readAll();
    // These come first for a reason: they show that the calls did write to this file, without
    // which the absence checks below would pass on an empty log.
    EXPECT_TRUE(text.contains("start get request"));
    EXPECT_TRUE(text.contains("start post request"));
    // The mask keeps the length: 17 characters give 17 stars. Finding it also shows that the
    // sign-in reply was logged.
    EXPECT_TRUE(text.contains("\"sessionId\":\"*****************\""));
    EXPECT_FALSE(text.contains(QByteArray::fromStdString(session)));
    EXPECT_FALSE(text.contains(vxtest::kTestAppSecret));
}

} // namespace
} // namespace webapitest
