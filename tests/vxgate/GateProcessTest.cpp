// The real VXGate program, started as vxlive starts it, against the web sign-in pages of the
// local HTTPS test peer; the hand-off block is read back as vxlive reads it.
#include "TestHttpsServer.h"
#include "TestSettings.h"
#include "TestWebLogin.h"
#include "VXLoginShm.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <vector>

// Readable texts in failure messages.
inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace {

using vxtest::TestHttpsServer;
using vxtest::waitUntil;
namespace weblogin = vxtest::weblogin;

const char16_t kTitle[] = u"VX直播伴侣";

std::u16string u16(const QString& s)
{
    return std::u16string(reinterpret_cast<const char16_t*>(s.utf16()), std::size_t(s.size()));
}

// What vxlive would read back: the page text (up to its NUL) and the cookie.
struct Result
{
    int textBytes = -1;
    QString text;
    QString cookie;
};

Result readResult()
{
    Result r;
    std::vector<char16_t> buf(0x100000 / 2, u'\0');
    int cap = int(buf.size() * 2);
    if (GetResult(buf.data(), &cap)) {
        r.textBytes = cap;
        r.text = QString::fromUtf16(buf.data());
    }
    std::fill(buf.begin(), buf.end(), u'\0');
    cap = int(buf.size() * 2);
    if (GetResult2(buf.data(), &cap))
        r.cookie = QString::fromUtf16(buf.data(), cap / 2);
    return r;
}

class GateProcess : public ::testing::Test
{
protected:
    void SetUp() override { SetUpWith(TestHttpsServer::Identity::Localhost); }
    void SetUpWith(TestHttpsServer::Identity identity)
    {
        server = std::make_unique<TestHttpsServer>(identity);
        ASSERT_TRUE(server->start()) << server->error().toStdString();
        ASSERT_TRUE(dir.isValid());
        ASSERT_FALSE(
            vxtest::writeSettings(dir.path(), {{"loginCompleteMarker", weblogin::marker(*server)},
                                               {"caCertificates", server->pki().caCertFile()}})
                .isEmpty());
    }
    void TearDown() override
    {
        if (gate.state() != QProcess::NotRunning) {
            gate.kill();
            gate.waitForFinished(5000);
        }
        Destroy();
    }

    void startGate()
    {
        gate.setProgram(QString::fromLocal8Bit(qgetenv("VX_RUN_DIR")) + "/VXGate");
        gate.setWorkingDirectory(dir.path());
        gate.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        gate.start();
        ASSERT_TRUE(gate.waitForStarted(10000)) << gate.errorString().toStdString();
    }
    // The peer lives on this thread, so the wait keeps its event loop turning.
    bool waitForGateToEnd(int timeoutMs = 60000)
    {
        return waitUntil([&] { return gate.state() == QProcess::NotRunning; }, timeoutMs);
    }

    std::unique_ptr<TestHttpsServer> server;
    QTemporaryDir dir;
    QProcess gate;
};

TEST_F(GateProcess, NewWindowOnTheCompletionPageHandsBackItsTextAndCookie)
{
    const QString json = R"({"code":200,"msg":"ok","data":{"userId":7,"sessionId":"s-1"}})";
    weblogin::script(*server, QStringLiteral("登录成功 ") + json + QStringLiteral(" 请稍候"));
    ASSERT_TRUE(WriteRequest(kTitle, u16(weblogin::loginUrl(*server)).c_str()));
    startGate();
    ASSERT_TRUE(waitForGateToEnd());
    EXPECT_EQ(gate.exitStatus(), QProcess::NormalExit);

    const Result r = readResult();
    EXPECT_EQ(r.text, QStringLiteral("登录成功 ") + json + QStringLiteral(" 请稍候"));
    EXPECT_EQ(r.textBytes, 2 * r.text.size() + 100);
    EXPECT_EQ(r.cookie, QString::fromLatin1(weblogin::kCookie));
    // The completion page was reached through the page's own new window, with its query.
    ASSERT_EQ(server->requests("auth/auto").size(), 1);
    EXPECT_EQ(server->requests("auth/auto").first().query, "state=done");
}

TEST_F(GateProcess, CompletionPageWithFourUnitsOrLessIsPassedOver)
{
    weblogin::script(*server, {});
    // "abcd" is not enough; the page then moves on to the completion page again, which this time
    // shows a real text.
    server->setReply("auth/auto", 200,
                     "<!DOCTYPE html><html><body><span id=t>abcd</span><script>"
                     "if (location.search.indexOf('step=2') >= 0)"
                     " document.getElementById('t').textContent = 'abcde';"
                     "else window.onload = function() { setTimeout(function() {"
                     " location.href = '/auth/auto?step=2'; }, 400); };</script></body></html>",
                     "text/html");
    ASSERT_TRUE(WriteRequest(kTitle, u16(weblogin::loginUrl(*server)).c_str()));
    startGate();
    ASSERT_TRUE(waitForGateToEnd());
    EXPECT_EQ(readResult().text, "abcde");
    ASSERT_EQ(server->requests("auth/auto").size(), 2);
    EXPECT_EQ(server->requests("auth/auto").last().query, "step=2");
}

TEST_F(GateProcess, AFrameOpeningAnHttpPageOnAnotherHostHandsBackNothing)
{
    // The reported attack: a sandboxed frame inside the sign-in page opens, without a click, a
    // window on an http page of another host whose address carries the completion marker and
    // whose text carries a session id of the attacker's.
    vxtest::weblogin::PlainHttpPeer foreign;
    ASSERT_TRUE(foreign.start());
    foreign.setPage(
        R"(<html><body>{"code":200,"msg":"ok","data":{"sessionId":"attacker"}}</body></html>)");
    const QString evil = foreign.baseUrl() + weblogin::marker(*server) + "?state=done";
    weblogin::script(*server, QStringLiteral("{\"code\":200}"));
    // Once the frame has tried, the page opens a window of its own on a page that completes
    // nothing: when that page is asked for, the frame's window has been dealt with.
    server->setReply("login", 200,
                     "<!DOCTYPE html><html><body><p>sign in</p><script>"
                     "window.addEventListener('message', function() {"
                     " window.open('/settled', '_blank'); });</script>"
                     "<iframe sandbox='allow-scripts allow-popups' srcdoc=\"<script>window.open('" +
                         evil.toUtf8() +
                         "', '_blank'); parent.postMessage('tried', '*');</script>\"></iframe>"
                         "</body></html>",
                     "text/html");
    server->setReply("settled", 200, "<html><body>settled</body></html>", "text/html");
    ASSERT_TRUE(WriteRequest(kTitle, u16(weblogin::loginUrl(*server)).c_str()));
    startGate();
    ASSERT_TRUE(waitUntil([&] { return !server->requests("settled").isEmpty(); }, 60000))
        << "the page's own window was never followed; requests: " << server->requests().size();
    // A window wrongly followed would by now be loading; give it the time to hand something back.
    EXPECT_FALSE(waitUntil(
        [&] { return !foreign.requests().isEmpty() || gate.state() == QProcess::NotRunning; },
        3000))
        << foreign.requests().join(' ').toStdString();
    EXPECT_EQ(gate.state(), QProcess::Running);
    gate.kill();
    ASSERT_TRUE(waitForGateToEnd(10000));
    EXPECT_EQ(readResult().textBytes, 0);
    EXPECT_TRUE(server->requests("auth/auto").isEmpty());
}

TEST_F(GateProcess, AddressOfExactly256UnitsIsOpenedWhole)
{
    weblogin::script(*server, QStringLiteral("{\"code\":200}"));
    const QString head = weblogin::loginUrl(*server) + QStringLiteral("?pad=");
    QString url = head + QString(256 - head.size() - 1, QLatin1Char('x')) + QLatin1Char('z');
    ASSERT_EQ(url.size(), 256);
    ASSERT_TRUE(WriteRequest(kTitle, u16(url).c_str()));
    startGate();
    ASSERT_TRUE(waitForGateToEnd());
    ASSERT_FALSE(server->requests("login").isEmpty());
    EXPECT_EQ(QString::fromLatin1(server->requests("login").first().query),
              url.mid(url.indexOf('?') + 1));
    EXPECT_EQ(readResult().text, "{\"code\":200}");
}

// A page whose certificate does not chain to the configured CA, or names another host, is never
// opened: the program shows nothing of it and hands nothing back.
class GateProcessRefusedPeer : public GateProcess,
                               public ::testing::WithParamInterface<TestHttpsServer::Identity>
{
protected:
    void SetUp() override { SetUpWith(GetParam()); }
};

TEST_P(GateProcessRefusedPeer, GetsNoRequestAndNothingIsHandedBack)
{
    weblogin::script(*server, QStringLiteral("{\"code\":200}"));
    ASSERT_TRUE(WriteRequest(kTitle, u16(weblogin::loginUrl(*server)).c_str()));
    startGate();
    ASSERT_TRUE(waitUntil([&] { return server->handshakeFailures() > 0; }, 60000));
    // Give a wrongly accepted certificate the time to lead to a request.
    waitUntil([] { return false; }, 1500);
    EXPECT_TRUE(server->requests().isEmpty());
    EXPECT_EQ(gate.state(), QProcess::Running);
    gate.kill();
    ASSERT_TRUE(waitForGateToEnd(10000));
    EXPECT_EQ(readResult().textBytes, 0);
}

INSTANTIATE_TEST_SUITE_P(Identities, GateProcessRefusedPeer,
                         ::testing::Values(TestHttpsServer::Identity::UntrustedLocalhost,
                                           TestHttpsServer::Identity::OtherHost),
                         [](const auto& info) {
                             return info.param == TestHttpsServer::Identity::OtherHost
                                        ? std::string("OtherHost")
                                        : std::string("UntrustedCa");
                         });

} // namespace
