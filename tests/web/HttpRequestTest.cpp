/*
 * Sends HTTPS requests through HttpRequest to a scripted server and compares both ends: what the
 * server recorded and what the callback reported. A network test scripts the reply first, sends,
 * blocks in waitForOne until the callback has run, and only then reads the recorded request. The
 * callback writes into a Calls object through a raw pointer, so that object has to outlive the
 * request. Joining, signing and masking are also checked directly with fixed inputs, because a
 * live request carries a changing timestamp.
 */
#include "HttpRequest.h"

#include "WebApiFixture.h"

#include <QElapsedTimer>
#include <QNetworkReply>

#include <ctime>

// Hands out the request's timer as a const reference, so a test can read its state but not start
// or stop it. The reference is valid only while the request lives.
class HttpRequestProbe
{
public:
    static const QTimer& watchdog(const HttpRequest& request) { return request.timer; }
};

namespace webapitest {
namespace {

using vxtest::TestHttpsServer;

// Everything one HttpRequest reported.
struct Calls
{
    struct Call
    {
        bool timedOut;
        int errorCode;
        long long seqId;
        std::string body;
        // Milliseconds since the clock was last started, which is when callback() ran unless the
        // test restarts it.
        qint64 atMs;
    };
    std::vector<Call> calls;
    QElapsedTimer clock;

    // The returned function captures this, so the Calls object must stay at its address and
    // outlive the request. The tests declare it before the HttpRequest, which makes the request go
    // first on scope exit.
    HttpRequest::Callback callback()
    {
        clock.start();
        return [this](bool timedOut, int errorCode, long long seqId, const std::string& body) {
            calls.push_back({timedOut, errorCode, seqId, body, clock.elapsed()});
        };
    }
    // The default of 8000 ms is longer than the 5000 ms watchdog, so a silent server shows up as a
    // recorded timeout and not as a failed wait. It returns at the first report and says nothing
    // about a second one.
    bool waitForOne(int ms = 8000)
    {
        return vxtest::waitUntil([this] { return !calls.empty(); }, ms);
    }
};

class HttpRequestTest : public WebApiFixture
{
};

TEST_F(HttpRequestTest, GetSendsOneSignedRequestAndReportsOnce)
{
    server.setReply("site/time", 200, "{\"code\":200}");
    Calls calls;
    HttpRequest request(calls.callback(), true);
    Params params;
    request.GetRequest(base() + "site/time", 77, params);

    ASSERT_TRUE(calls.waitForOne());
    vxtest::waitUntil([] { return false; }, 300); // a second report would arrive by now
    ASSERT_EQ(calls.calls.size(), 1u);
    EXPECT_FALSE(calls.calls[0].timedOut);
    EXPECT_EQ(calls.calls[0].errorCode, 0);
    EXPECT_EQ(calls.calls[0].seqId, 77);
    EXPECT_EQ(calls.calls[0].body, "{\"code\":200}");

    ASSERT_EQ(server.requests().size(), 1);
    const auto req = server.requests().at(0);
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.path, "/site/time");
    const Params sent = receivedParams(req);
    // With an empty caller map just the six common entries may arrive: appKey, clientType,
    // clientVersion, sessionId, timestamp and sign. The size check rules out extras, the loop
    // below rules out gaps.
    ASSERT_EQ(sent.size(), 6u);
    for (const char* key : kCommonKeys)
        EXPECT_EQ(sent.count(key), 1u) << key;
    EXPECT_EQ(sent.at("appKey"), "vx_client");
    EXPECT_EQ(sent.at("clientType"), "vxc");
    EXPECT_EQ(sent.at("clientVersion"), "1.0.0.1");
    EXPECT_EQ(sent.at("sessionId"), "");
    // The timestamp is in whole seconds; the margin of 5 covers the time between the send and this
    // check.
    EXPECT_NEAR(std::stoll(sent.at("timestamp")), std::time(nullptr), 5);
    // The expected value is computed from the parameters that arrived, so it fits whichever
    // timestamp was sent.
    EXPECT_EQ(sent.at("sign"), expectedSign(sent));
    // Before sign-in the empty session id still travels as "sessionId=".
    EXPECT_NE(req.query.indexOf("&sessionId=&"), -1) << req.query.toStdString();
    // The caller's map now holds what was sent.
    EXPECT_EQ(params, sent);
}

TEST_F(HttpRequestTest, SignatureOfTheSiteTimeExample)
{
    // A fixed timestamp makes the signature repeatable, so each stage can be compared with a
    // literal.
    const Params params = {{"appKey", "vx_client"}, {"appSecret", vxtest::kTestAppSecret},
                           {"clientType", "vxc"},   {"clientVersion", "1.0.0.1"},
                           {"sessionId", ""},       {"timestamp", "1700000000"}};
    // Pairs are joined in key order with no separator after the last one, and an empty value keeps
    // its key and equals sign.
    const std::string joined = std::string("appKey=vx_client&appSecret=") + vxtest::kTestAppSecret +
                               "&clientType=vxc&clientVersion=1.0.0.1&sessionId=&timestamp="
                               "1700000000";
    EXPECT_EQ(HttpRequest::joinParams(params, "&"), joined);
    const std::string encoded = std::string("appKey%3Dvx_client%26appSecret%3D") +
                                vxtest::kTestAppSecret +
                                "%26clientType%3Dvxc%26clientVersion%3D1.0.0.1%26sessionId%3D%"
                                "26timestamp%3D1700000000";
    EXPECT_EQ(HttpRequest::makeSign(params), md5(encoded));
    EXPECT_EQ(HttpRequest::joinParams({}, "&"), "");
}

TEST_F(HttpRequestTest, CommonValuesReplaceTheCallersAndTheSecretNeverTravels)
{
    // The request takes its session id from this shared object, so it has to be set before the
    // send.
    UserInfo::getInstance()->sessionId = "sess-42";
    server.setReply("x", 200, "{}");
    Calls calls;
    HttpRequest request(calls.callback(), false);
    // The first three keys collide with names the request fills in or withholds itself. The value
    // of "q" contains both separators, and "name" brings in multi-byte text and a space.
    Params params = {{"timestamp", "1"},
                     {"sessionId", "forged"},
                     {"appSecret", "caller-secret"},
                     {"q", "a&b=c"},
                     {"name", "名 字"}};
    request.GetRequest(base() + "x", 1, params);
    ASSERT_TRUE(calls.waitForOne());

    ASSERT_EQ(server.requests().size(), 1);
    const auto req = server.requests().at(0);
    // Joined raw into the query: the "&" and "=" of the value are not escaped.
    EXPECT_NE(req.query.indexOf("&q=a&b=c&"), -1) << req.query.toStdString();
    // Neither the key, nor the caller's value, nor the configured secret may appear in the query.
    EXPECT_EQ(req.query.indexOf("appSecret"), -1);
    EXPECT_EQ(req.query.indexOf("caller-secret"), -1);
    EXPECT_EQ(req.query.indexOf(vxtest::kTestAppSecret), -1);
    // The secret is also gone from the caller's map after the send. The map is checked here
    // instead of a parsed query, because splitting the raw "q=a&b=c" would give two parameters, q
    // and b.
    EXPECT_EQ(params.count("appSecret"), 0u);
    EXPECT_EQ(params.at("sessionId"), "sess-42");
    EXPECT_NEAR(std::stoll(params.at("timestamp")), std::time(nullptr), 5);
    // The signature covers the raw values, each byte of the multi-byte text on its own.
    EXPECT_EQ(params.at("sign"), expectedSign(params));
}

TEST_F(HttpRequestTest, PostBodyIsCompactJsonOfStringsInKeyOrder)
{
    server.setReply("v1/program/stop-live", 200, "{\"code\":200}");
    Calls calls;
    HttpRequest request(calls.callback(), true);
    Params params = {{"programId", "42"}, {"userId", "9"}};
    request.PostRequest(base() + "v1/program/stop-live", 5, params);
    ASSERT_TRUE(calls.waitForOne());

    ASSERT_EQ(server.requests().size(), 1);
    const auto req = server.requests().at(0);
    EXPECT_EQ(req.method, "POST");
    // A POST puts every parameter into the body and leaves the URL bare.
    EXPECT_TRUE(req.query.isEmpty());
    EXPECT_EQ(req.header("content-type"), "application/json");
    EXPECT_EQ(req.header("content-length").toInt(), req.body.size());
    const Params sent = receivedParams(req);
    // Six common entries plus programId and userId.
    ASSERT_EQ(sent.size(), 8u);
    // Numbers such as 42 travel as quoted strings, and the caller's keys are sorted in among the
    // common ones: programId lands before sessionId. The sign and timestamp are copied from the
    // received body because they differ from run to run. The final newline is part of the body and
    // counts towards its content length.
    const std::string expected = "{\"appKey\":\"vx_client\",\"clientType\":\"vxc\","
                                 "\"clientVersion\":\"1.0.0.1\",\"programId\":\"42\","
                                 "\"sessionId\":\"\",\"sign\":\"" +
                                 sent.at("sign") + "\",\"timestamp\":\"" + sent.at("timestamp") +
                                 "\",\"userId\":\"9\"}\n";
    EXPECT_EQ(req.body.toStdString(), expected);
    EXPECT_EQ(sent.at("sign"), expectedSign(sent));
}

TEST_F(HttpRequestTest, FileBodyTravelsRawWithTheParametersInTheQuery)
{
    server.setReply("v1/upload/live-log", 200, "{\"code\":200}");
    // The explicit length of 14 keeps the two zero bytes and what follows them; without it the
    // array would end after the first four bytes.
    QByteArray data("PK\x03\x04\0\0binary\xff\xfe", 14);
    Calls calls;
    HttpRequest request(calls.callback(), false);
    Params params = {{"userId", "9"}, {"fileType", "zip"}};
    request.PostFileContent(base() + "v1/upload/live-log", data, 3, params);
    ASSERT_TRUE(calls.waitForOne());
    EXPECT_EQ(calls.calls[0].errorCode, 0);

    ASSERT_EQ(server.requests().size(), 1);
    const auto req = server.requests().at(0);
    EXPECT_EQ(req.method, "POST");
    // The body has to match byte for byte, so the parameters can travel only in the query.
    EXPECT_EQ(req.body, data);
    EXPECT_EQ(req.header("content-type"), "application/octet-stream");
    EXPECT_EQ(req.header("content-length").toInt(), data.size());
    const Params sent = receivedParams(req);
    EXPECT_EQ(sent.size(), 8u);
    EXPECT_EQ(sent.at("fileType"), "zip");
    EXPECT_EQ(sent.at("userId"), "9");
    EXPECT_EQ(sent.at("sign"), expectedSign(sent));
}

TEST_F(HttpRequestTest, HttpErrorStatusGivesAnErrorCodeAndTheBody)
{
    // The second body claims code 200 under HTTP status 500: the transport status alone decides
    // that an error is reported, whatever the JSON says.
    const struct
    {
        int status;
        QByteArray body;
    } cases[] = {{404, "no such page"}, {500, "{\"code\":200,\"msg\":\"ok\"}"}};
    for (const auto& c : cases) {
        server.setReply("e", c.status, c.body);
        Calls calls;
        HttpRequest request(calls.callback(), true);
        Params params;
        request.PostRequest(base() + "e", 1, params);
        ASSERT_TRUE(calls.waitForOne()) << c.status;
        EXPECT_FALSE(calls.calls[0].timedOut);
        // Only a nonzero code is required, as its exact value is left open here. The body is still
        // passed on, so a caller can show the server's text.
        EXPECT_NE(calls.calls[0].errorCode, 0) << c.status;
        EXPECT_EQ(calls.calls[0].body, c.body.toStdString());
    }
}

// The watchdog is armed with exactly 5000 ms at the send; the timed test below only bounds what
// a loaded machine adds to it.
TEST_F(HttpRequestTest, WatchdogIsArmedForExactlyFiveSecondsAtTheSend)
{
    // The delay keeps the answer away while the timer is inspected. The test does not wait for it,
    // so the request is destroyed with its call still outstanding.
    server.setDelayedReply("slow", 3000, 200, "{\"code\":200}");
    Calls calls;
    HttpRequest request(calls.callback(), true);
    Params params;
    // Constructing a request does not arm the timer; only sending does.
    EXPECT_FALSE(HttpRequestProbe::watchdog(request).isActive());
    request.GetRequest(base() + "slow", 9, params);
    const QTimer& watchdog = HttpRequestProbe::watchdog(request);
    EXPECT_TRUE(watchdog.isActive());
    EXPECT_TRUE(watchdog.isSingleShot());
    EXPECT_EQ(watchdog.interval(), 5000);
    // Qt's default coarse timer may be off by about 5 percent, which is 250 ms here and would
    // break the lower bound in the timed test.
    EXPECT_EQ(watchdog.timerType(), Qt::PreciseTimer);
}

TEST_F(HttpRequestTest, SilentServerTimesOutAfterFiveSecondsWithOneReport)
{
    // The answer comes too late: it must be dropped with the request.
    server.setDelayedReply("slow", 7000, 200, "{\"code\":200}");
    Calls calls;
    HttpRequest request(calls.callback(), true);
    Params params;
    request.GetRequest(base() + "slow", 9, params);
    calls.clock.start(); // the watchdog runs from the send on
    ASSERT_TRUE(calls.waitForOne(10000));
    ASSERT_EQ(calls.calls.size(), 1u);
    // A timeout is told apart by this flag alone: the error code stays 0 and the body is empty.
    EXPECT_TRUE(calls.calls[0].timedOut);
    EXPECT_EQ(calls.calls[0].errorCode, 0);
    EXPECT_EQ(calls.calls[0].seqId, 9);
    EXPECT_EQ(calls.calls[0].body, "");
    // Never early; late only by what a loaded machine adds.
    EXPECT_GE(calls.calls[0].atMs, 4950);
    EXPECT_LT(calls.calls[0].atMs, 6500);
    // Past the time of the late answer: still exactly one report.
    vxtest::waitUntil([] { return false; }, std::max(0, 7300 - int(calls.calls[0].atMs)));
    // With a report at 5000 ms the wait above lasts 2300 ms, which ends 300 ms after the scripted
    // answer was due.
    EXPECT_EQ(calls.calls.size(), 1u);
}

class HttpRequestTlsTest : public WebApiFixture,
                           public ::testing::WithParamInterface<TestHttpsServer::Identity>
{
protected:
    // The test framework sets the parameter before it constructs the fixture, so GetParam() can
    // already choose the server's identity here.
    HttpRequestTlsTest() : WebApiFixture(GetParam()) {}
};

TEST_P(HttpRequestTlsTest, CertificateThatDoesNotVerifyIsANetworkError)
{
    // A good reply is scripted, so the failure can come only from the handshake.
    server.setReply("site/time", 200, "{\"code\":200}");
    Calls calls;
    HttpRequest request(calls.callback(), true);
    Params params;
    request.GetRequest(base() + "site/time", 1, params);
    ASSERT_TRUE(calls.waitForOne());
    EXPECT_FALSE(calls.calls[0].timedOut);
    EXPECT_EQ(calls.calls[0].errorCode, int(QNetworkReply::SslHandshakeFailedError));
    // An empty record shows that no parameter left the client before the certificate was checked.
    EXPECT_TRUE(server.requests().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Untrusted, HttpRequestTlsTest,
                         ::testing::Values(TestHttpsServer::Identity::UntrustedLocalhost,
                                           TestHttpsServer::Identity::OtherHost),
                         [](const auto& info) {
                             // These strings become part of the test names, so they must be unique
                             // and free of spaces and punctuation.
                             return info.param == TestHttpsServer::Identity::OtherHost
                                        ? std::string("OtherHostName")
                                        : std::string("UntrustedCa");
                         });

TEST_F(HttpRequestTest, TestCaIsTrustedOnlyThroughTheSetting)
{
    // The settings are rewritten first and then reloaded, both before the request is made. The
    // server keeps the identity that the other tests accept, so the changed caCertificates entry
    // is the only difference.
    ASSERT_FALSE(vxtest::writeApiSettings(dir.path(), server, {{"caCertificates", ""}}).isEmpty());
    AppSettings::reload();
    server.setReply("site/time", 200, "{}");
    Calls calls;
    HttpRequest request(calls.callback(), true);
    Params params;
    request.GetRequest(base() + "site/time", 1, params);
    ASSERT_TRUE(calls.waitForOne());
    EXPECT_EQ(calls.calls[0].errorCode, int(QNetworkReply::SslHandshakeFailedError));
    EXPECT_TRUE(server.requests().isEmpty());
}

TEST(HttpRequestMask, SessionIdValuesAreMasked)
{
    // Each raw character of the value becomes one star, and the quotes around it stay. The
    // backslash of an escape counts too: s\"q is four characters and gives four stars. Unquoted
    // numbers, escaped JSON inside a string and a value cut off before its closing quote are
    // masked as well. The name must match in full, so mySessionId is left alone.
    const struct
    {
        std::string in;
        std::string out;
    } cases[] = {
        {R"({"sessionId":"abc123","x":1})", R"({"sessionId":"******","x":1})"},
        {R"({"data":{"sessionId" : "s\"q"}})", R"({"data":{"sessionId" : "****"}})"},
        {R"({"sessionId":12345})", R"({"sessionId":*****})"},
        {R"({"a":"\"sessionId\":\"inner\""})", R"({"a":"\"sessionId\":\"*****\""})"},
        {R"([{"sessionId":"a"},{"sessionId":"bb"}])", R"([{"sessionId":"*"},{"sessionId":"**"}])"},
        {R"({"sessionId":"cut off)", R"({"sessionId":"*******)"},
        {R"({"sessionId":""})", R"({"sessionId":""})"},
        {"sessionId=abc", "sessionId=abc"}, // not a JSON member
        {"", ""},
        {R"({"mySessionId":"x"})", R"({"mySessionId":"x"})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HttpRequest::maskSessionId(c.in), c.out) << c.in;
}

} // namespace
} // namespace webapitest
