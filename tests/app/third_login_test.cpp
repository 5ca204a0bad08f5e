// QQ and WeChat sign-in from a real sign-in window: the button leaves the request in the hand-off
// block, the real VXGate opens the local test peer's sign-in pages, and the window signs in (or
// reports) with the page text VXGate hands back.
#include "AppTestFixture.h"

#include "AppConfig.h"
#include "AppHost.h"
#include "BleLog.h"
#include "HttpManager.h"
#include "LiveMainWindow.h"
#include "LoginWindow.h"
#include "NoticeWindow.h"
#include "Singleton.h"
#include "TestWebLogin.h"
#include "UserInfo.h"
#include "VXGateRunner.h"
#include "VXLoginShm.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QTimer>

#include <csignal>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

using namespace apptest;
using vxtest::waitUntil;
namespace weblogin = vxtest::weblogin;

namespace {

// The fields a sign-in reply carries as its data. The tests compare them with UserInfo afterwards,
// and sessionId doubles as the secret that must not turn up in the log. The avatar address points
// at this machine itself.
const QJsonObject kHost{{"programId", "p-77"},
                        {"userId", 4242},
                        {"nickname", "Ann"},
                        {"sessionId", "s-secret-77"},
                        {"avatar", "https://127.0.0.1:1/a.jpg"}};

// Builds the reply text around kHost. A code other than 200 changes the message to "refused" but
// keeps the full user data, so a refusal has to be recognised by the code and not by missing
// fields.
QString signInJson(int code = 200)
{
    return QString::fromUtf8(envelope(code, kHost, code == 200 ? "ok" : "refused"));
}

// Pids of this process's running children called VXGate.
std::vector<pid_t> gateChildren()
{
    std::vector<pid_t> pids;
    for (const QString& entry : QDir("/proc").entryList(QDir::Dirs)) {
        bool numeric = false;
        const pid_t pid = entry.toInt(&numeric);
        if (!numeric)
            continue;
        QFile stat("/proc/" + entry + "/stat");
        // A process can end between the listing of /proc and this open, so a failed open means it
        // is gone, not that the scan failed.
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray s = stat.readAll();
        // The program name stands in parentheses and may itself hold spaces or parentheses, so the
        // fields are counted from the last ')'. For "812 (VXGate) S 640 ..." the rest begins two
        // characters later and splits into "S" (state) and "640" (parent pid). State "Z" is a
        // child that has ended but has not been reaped yet, and does not count as running.
        const int close = s.lastIndexOf(')');
        const QList<QByteArray> rest = s.mid(close + 2).split(' ');
        if (s.mid(s.indexOf('(') + 1, close - s.indexOf('(') - 1) == "VXGate" && rest.size() > 2 &&
            rest.at(0) != "Z" && rest.at(1).toInt() == ::getpid())
            pids.push_back(pid);
    }
    return pids;
}

// Runs the start-up windows against the local server for each test. SetUp prepares environment,
// settings and replies before it creates AppHost, press() drives one whole sign-in, and
// signedIn(), notice() and log() read what came of it.
class ThirdSignIn : public WebApiFixture
{
protected:
    void SetUp() override
    {
        // A hand-off block of this test's own; VXGate inherits the name, the settings and the
        // environment Qt WebEngine needs here, and is found on PATH as the run folder's.
        qputenv("VXLOGINSHM_NAME_SUFFIX", QByteArray("vxthird") + QByteArray::number(::getpid()));
        weblogin::prepareWebEngineEnvironment();
        qputenv("PATH", qgetenv("VX_RUN_DIR") + ":" + qgetenv("PATH"));

        WebApiFixture::SetUp();
        // A failed ASSERT in the base SetUp leaves only that function, so this one has to stop by
        // itself before it uses the folder and server.
        if (HasFatalFailure())
            return;
        ASSERT_FALSE(vxtest::writeApiSettings(dir.path(), server,
                                              {{"loginCompleteMarker", weblogin::marker(server)}})
                         .isEmpty());
        AppSettings::reload();
        gLogger->setLogDir(dir.path() + "/logs");
        gLogger->setFileOutput(true);
        // The replies must be in place before AppHost is created, because start-up already asks
        // for them. "NO" offers no update, which lets the sign-in window appear. The two addresses
        // differ only in their query, and that is how the tests tell which button was used.
        server.setReply("v1/version/client", 200, updateReply("NO"));
        server.setReply(
            "v1/common/get-url", 200,
            envelope(200,
                     QJsonObject{{"qqLoginUrl", weblogin::loginUrl(server) + "?type=qq"},
                                 {"wechatLoginUrl", weblogin::loginUrl(server) + "?type=weixin"}}));
        host = std::make_unique<AppHost>();
        ASSERT_TRUE(waitUntil([&] { return host->loginWindow->isVisible(); }, 10000));
        // The page addresses are in place once the window has handled the get-url reply.
        const std::string qqUrl = (weblogin::loginUrl(server) + "?type=qq").toStdString();
        ASSERT_TRUE(
            waitUntil([&] { return AppConfig::getInstance()->qqLoginUrl == qqUrl; }, 10000));
        // Drops the start-up requests, so that the counts in the tests cover the sign-in alone.
        server.clearRequests();
    }
    void TearDown() override
    {
        // Lets running requests finish while the windows still exist. The result is ignored: after
        // 10 s the teardown goes on regardless. If SetUp stopped early, host is null and the reset
        // below does nothing.
        waitUntil([] { return Singleton<HttpManager>::getInstance()->inFlightCount() == 0; },
                  10000);
        host.reset();
        Destroy();
    }

    // Presses the button; returns once the sign-in has run to its end. A VXGate still running
    // after 90 s is ended, so that a hang fails here instead of leaving the program behind.
    void press(const char* button)
    {
        bool overdue = false;
        QTimer watchdog;
        watchdog.setSingleShot(true);
        QObject::connect(&watchdog, &QTimer::timeout, [&] {
            overdue = true;
            for (pid_t pid : gateChildren())
                ::kill(pid, SIGKILL);
        });
        watchdog.start(90000);
        // The click runs the sign-in before it returns, and timers keep firing meanwhile; the
        // watchdog above and the probe in the early-close test depend on that. The watchdog is a
        // local, so leaving this method cancels it.
        host->loginWindow->findChild<QPushButton*>(button)->click();
        EXPECT_FALSE(overdue) << "VXGate did not end within 90 s";
    }
    // Both halves matter: the live window has to be showing and the sign-in window gone. Before a
    // live window exists the result is false.
    bool signedIn() const
    {
        return host->liveMainWindow && host->liveMainWindow->isVisible() &&
               !host->loginWindow->isVisible();
    }
    // Gives an empty list when no notice is showing, otherwise always two entries. A hidden second
    // line becomes an empty string, which is why one-line notices are expected as {text, ""}.
    QStringList notice() const
    {
        NoticeWindow* box = NoticeWindow::getInstance();
        if (!box->isVisible())
            return {};
        const QLabel* line2 = box->findChild<QLabel*>("notice2Label");
        return {box->findChild<QLabel*>("notice1Label")->text(),
                line2->isVisible() ? line2->text() : QString()};
    }
    QByteArray log() const
    {
        // Without a matching file, value(0) is an empty entry, the open fails and the result is
        // empty. A check that something is absent would then pass by itself, so the tests pair it
        // with a check for a line that must be present.
        QFile f(QDir(dir.path() + "/logs").entryInfoList({"vxlive-*.txt"}).value(0).filePath());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    // Created late in SetUp and released by hand in TearDown, so that the windows are gone before
    // Destroy() runs.
    std::unique_ptr<AppHost> host;
};

TEST_F(ThirdSignIn, QQButtonSignsInWithTheJsonInsideThePageText)
{
    // The words around the JSON contain no braces, so the object can still be cut out of the page
    // text.
    weblogin::script(server,
                     QStringLiteral("登录成功 ") + signInJson() + QStringLiteral(" 请稍候"));
    press("qqLoginBtn");

    ASSERT_TRUE(signedIn());
    UserInfo* user = UserInfo::getInstance();
    // The reply carries userId as the number 4242; UserInfo holds it as text.
    EXPECT_EQ(user->userId, "4242");
    EXPECT_EQ(user->programId, "p-77");
    EXPECT_EQ(user->sessionId, "s-secret-77");
    EXPECT_EQ(user->avatar, "https://127.0.0.1:1/a.jpg");
    EXPECT_TRUE(notice().isEmpty());
    // VXGate opened the QQ address, then the completion page through the page's new window.
    ASSERT_EQ(server.requests("login").size(), 1);
    EXPECT_EQ(server.requests("login").first().query, "type=qq");
    EXPECT_EQ(server.requests("auth/auto").size(), 1);

    const QByteArray lines = log();
    EXPECT_TRUE(lines.contains("user jsonRes={")) << lines.toStdString();
    // The reply is logged with its session id masked, and the next check makes sure the real value
    // appears nowhere else in the log either.
    EXPECT_TRUE(lines.contains(R"("sessionId":"***)")) << lines.toStdString();
    EXPECT_FALSE(lines.contains("s-secret-77")) << lines.toStdString();
    EXPECT_TRUE(lines.contains("user login success"));
    // The block is gone once both programs let go of it.
    int cap = 0;
    EXPECT_FALSE(GetResult(nullptr, &cap) && cap > 0);
}

TEST_F(ThirdSignIn, WeChatButtonSignsInThroughItsOwnAddress)
{
    weblogin::script(server, signInJson());
    press("wechatLoginBtn");
    ASSERT_TRUE(signedIn());
    // ASSERT and not EXPECT, because first() must not be called on an empty list.
    ASSERT_EQ(server.requests("login").size(), 1);
    EXPECT_EQ(server.requests("login").first().query, "type=weixin");
    EXPECT_EQ(UserInfo::getInstance()->userId, "4242");
}

// Page texts that do not sign in: what the host sees and what the log says.
struct Failure
{
    // Becomes part of the test's name, so it must be unique and made of letters, digits or
    // underscores.
    const char* name;
    QString pageText;
    QStringList notice; // empty: nothing shown
    // A fragment to be found somewhere in the log, not a complete line.
    const char* logLine;
};

class ThirdSignInFails : public ThirdSignIn, public ::testing::WithParamInterface<Failure>
{
};

TEST_P(ThirdSignInFails, ShowsTheNoticeLogsAndStaysOnTheSignInWindow)
{
    const Failure& f = GetParam();
    weblogin::script(server, f.pageText);
    press("qqLoginBtn");

    EXPECT_FALSE(signedIn());
    EXPECT_TRUE(host->loginWindow->isVisible());
    // The window is disabled while VXGate runs, so a failed sign-in has to enable it again for
    // another try.
    EXPECT_TRUE(host->loginWindow->isEnabled());
    EXPECT_EQ(notice(), f.notice);
    const QByteArray lines = log();
    EXPECT_TRUE(lines.contains(f.logLine)) << lines.toStdString();
    EXPECT_FALSE(lines.contains("s-secret-77")) << lines.toStdString();
    // The completion page was reached, so the failure comes from the text handed back and not from
    // a sign-in that broke off earlier.
    EXPECT_EQ(server.requests("auth/auto").size(), 1);
}

// A valid reply filled up with 'x' after its closing brace to 1998 UTF-16 units; a 200-unit reply
// would get 1798 of them. It uses kHost, which therefore has to be defined above it in this file.
const QString kPadded1998 = [] {
    QString s = signInJson();
    return s + QString(1998 - s.size(), QLatin1Char('x'));
}();

// TooLong1999Units is one unit past the longest text that signs in. DoesNotParse lacks the comma
// after 200, and still carries the session id, so masking is checked on broken JSON too. In
// LastBraceBeforeFirst the only '}' is at index 0 and the '{' at index 7, so no closed range
// exists and the log shows the text from '{' on. In NoCode the missing code is reported as 0.
INSTANTIATE_TEST_SUITE_P(
    Texts, ThirdSignInFails,
    ::testing::Values(Failure{"TooLong1999Units",
                              kPadded1998 + "x",
                              {QStringLiteral("请使用管理员账号重新登录"), ""},
                              "loginName=QQ login error,r=0"},
                      Failure{"NoBraces",
                              QStringLiteral("登录失败，请重试"),
                              {QStringLiteral("登录数据返回异常,请联系客服!"), ""},
                              "QQ login error,strRes=登录失败"},
                      Failure{"DoesNotParse",
                              R"(result: {"code":200 "sessionId":"s-secret-77"})",
                              {QStringLiteral("用户数据json解析出错,请联系客服!"), ""},
                              "json parse error"},
                      Failure{"LastBraceBeforeFirst",
                              "} then {\"code\":200",
                              {QStringLiteral("用户数据json解析出错,请联系客服!"), ""},
                              "jsonRes={\"code\":200 json parse error"},
                      Failure{"NoCode",
                              R"({"msg":"busy","data":{"sessionId":"s-secret-77"}})",
                              {QStringLiteral("登录出错"), "code=0,msg=busy"},
                              "login error,code=0,msg=busy"},
                      Failure{"OtherCode",
                              signInJson(-5),
                              {QStringLiteral("登录出错"), "code=-5,msg=refused"},
                              "login error,code=-5,msg=refused"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ThirdSignIn, Text1998UnitsLongStillSignsIn)
{
    // Guards the padding: a reply that had outgrown 1998 units would get none, and the limit would
    // no longer be what is tested.
    ASSERT_EQ(kPadded1998.size(), 1998);
    weblogin::script(server, kPadded1998);
    press("qqLoginBtn");
    EXPECT_TRUE(signedIn());
    EXPECT_TRUE(notice().isEmpty());
}

TEST_F(ThirdSignIn, VXGateClosedEarlyShowsNothingAndTheWindowRepaintsMeanwhile)
{
    // The sign-in page never reaches the completion page.
    server.setReply("login", 200, "<html><body>scan the code</body></html>", "text/html");
    // Starts at the value that fails the test, so a probe that never gets to look cannot pass for
    // a disabled window.
    bool enabledDuringWait = true;
    int paintsDuringWait = 0;
    bool killed = false;
    struct PaintCounter : QObject
    {
        int* count;
        bool eventFilter(QObject*, QEvent* e) override
        {
            if (e->type() == QEvent::Paint)
                ++*count;
            // Returning false passes the event on, so the window still paints itself.
            return false;
        }
    } counter;
    counter.count = &paintsDuringWait;

    QTimer probe;
    QObject::connect(&probe, &QTimer::timeout, [&] {
        // Waits until the sign-in page has been requested, so that VXGate is ended in the middle
        // of a sign-in and not while starting. Once the signal is sent, later ticks do nothing.
        if (killed || server.requests("login").isEmpty())
            return;
        const std::vector<pid_t> pids = gateChildren();
        if (pids.size() != 1)
            return;
        enabledDuringWait = host->loginWindow->isEnabled();
        // repaint() paints at once, inside the call, so the filter is needed only around it and
        // other paint events are not counted.
        host->loginWindow->installEventFilter(&counter);
        host->loginWindow->repaint();
        host->loginWindow->removeEventFilter(&counter);
        ::kill(pids.front(), SIGTERM); // as if the host closed it
        killed = true;
    });
    probe.start(20);
    press("qqLoginBtn");
    probe.stop();

    ASSERT_TRUE(killed);
    EXPECT_FALSE(enabledDuringWait);
    EXPECT_GE(paintsDuringWait, 1);
    EXPECT_TRUE(host->loginWindow->isEnabled());
    EXPECT_TRUE(host->loginWindow->isVisible());
    EXPECT_FALSE(signedIn());
    EXPECT_TRUE(notice().isEmpty());
    EXPECT_TRUE(log().contains("login resp is empty"));
}

TEST_F(ThirdSignIn, RequestThatCannotBeWrittenStartsNothingAndShowsNothing)
{
    // Another user's (or a shared) object under the block's name is never used.
    const QByteArray name = "/VXShow-VXGateRequestShm." + QByteArray::number(::geteuid()) + "." +
                            qgetenv("VXLOGINSHM_NAME_SUFFIX");
    // O_EXCL makes sure the object is this test's own creation. Closing the descriptor leaves the
    // name in place until shm_unlink, so it is occupied throughout the press.
    const int fd = ::shm_open(name.constData(), O_RDWR | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
    weblogin::script(server, signInJson());
    press("wechatLoginBtn");
    ::shm_unlink(name.constData());

    // SetUp cleared the earlier requests, so an empty list shows that no sign-in page was opened.
    EXPECT_TRUE(server.requests().isEmpty());
    EXPECT_FALSE(signedIn());
    EXPECT_TRUE(notice().isEmpty());
    const QByteArray lines = log();
    // The address is logged without its query string.
    const QByteArray expected =
        "wrieteRequest error,url=" + weblogin::loginUrl(server).toUtf8() + "\r\n";
    EXPECT_TRUE(lines.contains(expected)) << lines.toStdString();
}

TEST(VXGateLookup, BesideVxliveFirstThenPath)
{
    QTemporaryDir beside;
    QTemporaryDir onPath;
    ASSERT_TRUE(beside.isValid() && onPath.isValid());
    // Writes a small script with the owner's execute bit set to stand for the program; the test
    // only looks it up and does not run it.
    auto makeProgram = [](const QString& dir) {
        QFile f(dir + "/VXGate");
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("#!/bin/sh\n");
        f.close();
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return f.fileName();
    };
    const QByteArray oldPath = qgetenv("PATH");
    // Replaces PATH entirely, so a VXGate elsewhere on the machine cannot be found. With none in
    // either folder, the lookup gives the bare name.
    qputenv("PATH", QFile::encodeName(onPath.path()));
    EXPECT_EQ(VXGateRunner::programPath(beside.path()), "VXGate");
    const QString pathOne = makeProgram(onPath.path());
    EXPECT_EQ(VXGateRunner::programPath(beside.path()), pathOne);
    const QString besideOne = makeProgram(beside.path());
    EXPECT_EQ(VXGateRunner::programPath(beside.path()), besideOne);
    // The checks since the change are EXPECTs, which do not leave the test, so PATH is put back
    // even when one fails.
    qputenv("PATH", oldPath);
}

} // namespace
