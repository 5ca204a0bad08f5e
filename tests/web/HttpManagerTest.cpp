/*
 * Sends requests through HttpManager to local test servers and checks what the callback, the
 * network notice hook and the server each saw. A test sets the reply for a path, starts a request
 * and waits until the callback has set a flag, because replies arrive asynchronously. Failures
 * come in two kinds: a body that cannot be parsed gives -10000 without a notice, while an HTTP
 * error status, a refused API base or a time-out gives -10001 with one. The notice hook and the
 * time-out are static settings, so the tests that change them put them back.
 */
#include "WebApi.h"

#include "WebApiFixture.h"

#include "HttpRequest.h"

#include <QElapsedTimer>
#include <QString>

namespace webapitest {
namespace {

// What one API callback received.
struct Decoded
{
    // Set by the callback and polled by the waits; the other fields hold only their defaults until
    // it is true.
    bool done = false;
    bool timedOut = false;
    int code = 0;
    std::string msg;
    Json::Value data;
    // Read inside the callback, so it shows what was still in flight at the moment the caller
    // heard the result.
    size_t inFlightDuringCallback = 0;
};

class HttpManagerTest : public WebApiFixture
{
protected:
    // Starts a POST with no parameters of its own and returns at once; the result is filled in
    // later. The callback holds its own shared_ptr, so a reply that comes after the test has given
    // up still writes to live memory.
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

// The kinds of data a caller can receive. A string or a number in the reply's "data" reaches the
// caller as null, so the table has no kind for them.
enum class Data
{
    Null,
    Object,
    Array
};

TEST_F(HttpManagerTest, ReplyEnvelopeIsDecodedAsTheTableSays)
{
    // 400,000 bytes of valid nesting, 200,000 levels deep: a parser that recursed without a limit
    // would overflow the stack. The row expects an ordinary decode failure, -10000.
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
    // The hook writes to the two locals by reference, so it is taken off again after the loop,
    // before they go out of scope.
    HttpManager::setNetworkNoticeHook([&](const QString& text, int ms) {
        notice = text;
        noticeMs = ms;
    });
    for (const auto& c : cases) {
        server.setReply("decode", c.status, QByteArray::fromStdString(c.body));
        // Cleared for each row, so that a notice left by an earlier row cannot count for this one.
        notice.clear();
        noticeMs = 0;
        auto d = post("decode");
        ASSERT_TRUE(vxtest::waitUntil([&] { return d->done; }, 8000)) << c.name;
        EXPECT_FALSE(d->timedOut) << c.name;
        EXPECT_EQ(d->code, c.code) << c.name;
        // The size is compared first and the text inside EXPECT_TRUE, so a mismatch in the 1 MiB
        // message does not print both strings.
        EXPECT_EQ(d->msg.size(), c.msg.size()) << c.name;
        EXPECT_TRUE(d->msg == c.msg) << c.name;
        // Whatever is neither object nor array is mapped to Null here, a string included. The
        // check after the comparison therefore asks for a real null: data "s" passed through
        // unchanged would satisfy the first and fail the second.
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

// Code -12 makes the manager ask for "site/time" by itself. The caller still gets the original -12
// and its message, and start-live is not sent again.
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
    // The time request is still open when the caller hears back, and the offset is known only
    // after its reply, so the test waits for it before checking.
    ASSERT_TRUE(vxtest::waitUntil([&] { return manager()->inFlightCount() == 0; }, 8000));
    EXPECT_EQ(server.requests("site/time").size(), 1);
    EXPECT_EQ(server.requests("v1/program/start-live").size(), 1);
    // The offset is server time minus local time in seconds: (now + 1000) - now = 1000. The
    // tolerance of 5 covers the seconds that pass between taking `now` and handling the reply.
    EXPECT_NEAR(serverTimeOffset, 1000, 5);
}

TEST_F(HttpManagerTest, ClockRejectedOnSiteTimeAsksAgain)
{
    server.setReply("site/time", 200, R"({"code":-12})");
    WebApi::getServerTime(nullptr);
    // Three requests show a chain: the first call, the repeat after its -12, and a repeat after
    // that one's -12. A single retry would stop at two.
    ASSERT_TRUE(server.waitForRequests(3, 8000));
    // Once the server takes the clock, the asking stops.
    server.setReply("site/time", 200, R"({"code":200,"data":{"time":"1"}})");
    ASSERT_TRUE(vxtest::waitUntil([&] { return manager()->inFlightCount() == 0; }, 8000));
    const int asked = server.requests("site/time").size();
    // The condition is never true, so this waits out the 200 ms, in which a further request would
    // show up in the count.
    vxtest::waitUntil([] { return false; }, 200);
    EXPECT_EQ(server.requests("site/time").size(), asked);
}

// The body is passed on whatever the status: the 404 row expects a non-zero error together with
// the text "gone".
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
    // On the API host over https the address carries the signed common parameters.
    const auto reqs = server.requests("img/avatar.png");
    ASSERT_EQ(reqs.size(), 2);
    EXPECT_EQ(reqs[0].method, "GET");
    const Params sent = receivedParams(reqs[0]);
    EXPECT_EQ(sent.size(), 6u);
    // The signature is computed afresh from the parameters the server received and compared with
    // the one sent.
    EXPECT_EQ(sent.at("sign"), expectedSign(sent));
}

// An avatar address comes from the sign-in reply and may name any host: the session id and a
// valid signature go only to the API host over https; anything else is fetched as it is.
TEST_F(HttpManagerTest, GetByUrlSendsNoCredentialsOffTheApiHost)
{
    // A distinctive value, so that finding it anywhere in a recorded request means the session id
    // was sent.
    const std::string session = "SESSION-off-host-42";
    UserInfo::getInstance()->sessionId = session;
    vxtest::TestHttpsServer otherPort;
    vxtest::TestHttpsServer plain(vxtest::TestHttpsServer::Identity::PlainHttp);
    ASSERT_TRUE(otherPort.start()) << otherPort.error().toStdString();
    ASSERT_TRUE(plain.start()) << plain.error().toStdString();
    const std::string port = std::to_string(server.port());
    const std::string otherPortText = std::to_string(otherPort.port());
    const struct
    {
        const char* name;
        std::string address;
        vxtest::TestHttpsServer* peer;
        bool signedParams;
    } cases[] = {
        {"the API host", base() + "a.png", &server, true},
        {"the API host, name in capitals", "https://LOCALHOST:" + port + "/a.png", &server, true},
        {"the same peer under another host name", "https://127.0.0.1:" + port + "/a.png?size=80",
         &server, false},
        {"another port of the API host", otherPort.baseUrl().toStdString() + "a.png?size=80",
         &otherPort, false},
        {"user part naming the API host",
         "https://localhost:" + port + "@127.0.0.1:" + otherPortText + "/a.png?size=80", &otherPort,
         false},
        {"plain http", plain.baseUrl().toStdString() + "a.png?size=80", &plain, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All three servers give the same answer, so a request sent to the wrong one would still
        // deliver the body; the count taken at the expected peer is what catches it.
        for (auto* peer : {&server, &otherPort, &plain}) {
            peer->setReply("a.png", 200, "JPEG bytes", "image/jpeg");
            peer->clearRequests();
        }
        bool done = false;
        std::string body;
        manager()->getByUrl(c.address, [&](bool, int, const std::string& b) {
            done = true;
            body = b;
        });
        ASSERT_TRUE(vxtest::waitUntil([&] { return done; }, 8000));
        EXPECT_EQ(body, "JPEG bytes");
        const auto reqs = c.peer->requests("a.png");
        ASSERT_EQ(reqs.size(), 1);
        const Params sent = receivedParams(reqs[0]);
        if (c.signedParams) {
            EXPECT_EQ(sent.size(), 6u);
            EXPECT_EQ(sent.at("sessionId"), session);
            EXPECT_EQ(sent.at("sign"), expectedSign(sent));
        } else {
            // The address's own query arrives exactly as written, with nothing appended.
            EXPECT_EQ(reqs[0].query.toStdString(), "size=80");
            // Path, query, body and headers are joined, so one search covers the places where the
            // credentials could travel.
            QByteArray everything = reqs[0].path.toUtf8() + reqs[0].query + reqs[0].body;
            for (const auto& h : reqs[0].headers)
                everything += h.first + ": " + h.second + "\n";
            EXPECT_FALSE(everything.contains(QByteArray::fromStdString(session)));
            EXPECT_FALSE(everything.contains("sign="));
        }
    }
}

// An API base that is not https: nothing goes out, the caller hears of a network failure and
// the host gets the network notice.
TEST_F(HttpManagerTest, ApiBaseThatIsNotHttpsIsRefused)
{
    UserInfo::getInstance()->sessionId = "SESSION-in-clear";
    vxtest::TestHttpsServer plain(vxtest::TestHttpsServer::Identity::PlainHttp);
    ASSERT_TRUE(plain.start()) << plain.error().toStdString();
    plain.setReply("marker", 200, "m");
    const std::string clear = plain.baseUrl().toStdString();
    // Cuts the scheme off, leaving host, port and the trailing slash for the variants below.
    const std::string hostPort = clear.substr(std::string("http://").size());
    // In order: plain http, the same with the scheme in capitals, another scheme, no scheme, https
    // without a host, and an empty base.
    const std::string bases[] = {clear,    "HTTP://" + hostPort, "ftp://" + hostPort,
                                 hostPort, "https:///",          ""};
    QString notice;
    HttpManager::setNetworkNoticeHook([&](const QString& text, int) { notice = text; });
    for (const std::string& apiBase : bases) {
        SCOPED_TRACE(apiBase);
        ASSERT_FALSE(vxtest::writeApiSettings(dir.path(), server,
                                              {{"apiBaseUrl", QString::fromStdString(apiBase)}})
                         .isEmpty());
        // The file must be written before this, and the requests sent after it, or they would use
        // the previous row's base.
        AppSettings::reload();
        notice.clear();
        auto d = post("v1/program/start-live");
        // The log upload goes out by another method than post, so its refusal is checked
        // separately.
        std::shared_ptr<Decoded> up = std::make_shared<Decoded>();
        Params params;
        manager()->upload("log bytes", params,
                          [up](bool timedOut, int code, const std::string&, const Json::Value&) {
                              up->done = true;
                              up->timedOut = timedOut;
                              up->code = code;
                          });
        ASSERT_TRUE(vxtest::waitUntil([&] { return d->done && up->done; }, 8000));
        EXPECT_FALSE(d->timedOut);
        EXPECT_EQ(d->code, -10001);
        EXPECT_EQ(up->code, -10001);
        EXPECT_EQ(notice, QString::fromUtf8("网络异常"));
    }
    HttpManager::setNetworkNoticeHook(nullptr);
    // A request sent after all the refused ones arrives alone: none of them went out.
    bool markerDone = false;
    manager()->getByUrl(clear + "marker",
                        [&](bool, int, const std::string&) { markerDone = true; });
    ASSERT_TRUE(vxtest::waitUntil([&] { return markerDone; }, 8000));
    // Counts requests on any path, so a refused one that got through would make it more than one.
    ASSERT_EQ(plain.requests().size(), 1);
    EXPECT_EQ(plain.requests()[0].path, "/marker");
    EXPECT_EQ(plain.requests()[0].query, "");
    EXPECT_TRUE(server.requests().isEmpty());
}

// A request whose answer does not come within the watchdog's period (shortened here): the
// caller gets (timed out, -10001) and the host the network notice.
TEST_F(HttpManagerTest, TimeOutIsAFailureWithTheNetworkNotice)
{
    // Puts the time-out back in its destructor, so it is restored even when an ASSERT leaves the
    // test early.
    struct RestoreTimeout
    {
        ~RestoreTimeout() { HttpRequest::setTimeoutMs(5000); }
    } restore;
    // Long enough for the TLS handshake on a loaded machine (seen over 300 ms under
    // AddressSanitizer with 8 busy processes): the request must reach the server first.
    HttpRequest::setTimeoutMs(2000);
    server.setSilent("v1/program/stop-live");
    QString notice;
    int noticeMs = 0;
    HttpManager::setNetworkNoticeHook([&](const QString& text, int ms) {
        notice = text;
        noticeMs = ms;
    });
    // Started before the request, so the measured time cannot come out shorter than the request's
    // own wait.
    QElapsedTimer clock;
    clock.start();
    auto d = post("v1/program/stop-live");
    ASSERT_TRUE(vxtest::waitUntil([&] { return d->done; }, 10000));
    const qint64 elapsed = clock.elapsed();
    HttpManager::setNetworkNoticeHook(nullptr);
    // The flag tells a time-out from a refused base, which reports the same -10001 with the flag
    // false.
    EXPECT_TRUE(d->timedOut);
    EXPECT_EQ(d->code, -10001);
    EXPECT_EQ(d->msg, "");
    EXPECT_TRUE(d->data.isNull());
    EXPECT_EQ(notice, QString::fromUtf8("网络异常"));
    EXPECT_EQ(noticeMs, 3000);
    // 10 ms under the 2000 ms set above, as a timer may fire slightly early.
    EXPECT_GE(elapsed, 1990);
    // The request did reach the server: this was its watchdog, not a refusal.
    EXPECT_EQ(server.requests("v1/program/stop-live").size(), 1);
}

TEST_F(HttpManagerTest, ManyRequestsInFlightEachReportOnce)
{
    // Ids drawn in the same millisecond may meet; none may take another request's place.
    server.setReply("many", 200, R"({"code":200})");
    std::vector<std::shared_ptr<Decoded>> all;
    for (int i = 0; i < 20; ++i)
        all.push_back(post("many"));
    // Checked before any wait, while no reply has been handled. Two requests sharing an id would
    // leave fewer than 20 entries.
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
