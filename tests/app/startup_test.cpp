// The start-up windows in one process against a scripted web API: update decision, download,
// sign-in, confirm box and style sheet.
#include "AppTestFixture.h"

#include "AppConfig.h"
#include "AppHost.h"
#include "BleLog.h"
#include "HttpManager.h"
#include "InstanceGuard.h"
#include "LiveMainWindow.h"
#include "LoginWindow.h"
#include "Md5.h"
#include "MsgBoxDialog.h"
#include "PathManager.h"
#include "SToast.h"
#include "Singleton.h"
#include "StyleSheet.h"
#include "UpdateManager.h"
#include "UserInfo.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTimer>

#include <memory>

using namespace apptest;
using vxtest::waitUntil;

namespace {

// The stored name is fixed, whatever the address ends in: the tests serve pkg/VXAssistSetup and
// look for VXAssistSetup.exe here. A change to the name or folder the download is saved under must
// be followed here, or the checks that the file is absent would pass for the wrong reason.
QString updateFile()
{
    return QString::fromStdString(PathManager::getUpdateDir()) + "/VXAssistSetup.exe";
}

// The host is not built in SetUp() but by startHost(), so that a test can script the replies
// first; the start-up requests go out as soon as the host exists. A test that starts more than one
// host must end the previous one itself.
class AppStartup : public WebApiFixture
{
protected:
    void TearDown() override
    {
        // Replies still in flight would reach listeners that are gone.
        waitUntil([] { return Singleton<HttpManager>::getInstance()->inFlightCount() == 0; },
                  10000);
        host.reset();
        // Tests check this same path for absence, so a package left behind would spoil a later
        // one. Where nothing was downloaded, remove() just returns false.
        QFile::remove(updateFile());
    }

    // make_unique builds the new host before the assignment destroys the old one. In a loop,
    // host.reset() or resetHost() has to come first, or two sets of windows would exist for a
    // moment.
    void startHost() { host = std::make_unique<AppHost>(); }
    // Ends the windows once no reply can reach their listeners any more.
    void resetHost()
    {
        // Unlike the wait in TearDown(), running out of time here fails the test.
        EXPECT_TRUE(waitUntil(
            [] { return Singleton<HttpManager>::getInstance()->inFlightCount() == 0; }, 10000));
        host.reset();
    }
    // Looked up by object name anywhere below the update window, so a host must have been started.
    QPushButton* button(const char* name)
    {
        return host->updateManager->findChild<QPushButton*>(name);
    }
    bool loginVisible() const { return host->loginWindow->isVisible(); }
    bool updateVisible() const { return host->updateManager->isVisible(); }
    // Found among the top-level windows rather than through the host; null as long as no such
    // window exists.
    QWidget* downloadWindow() const { return topLevel("downloadProgressWin"); }

    // Offers an update whose package is served at /pkg with the given body and digest.
    void offerPackage(const QByteArray& body, const QString& md5, const QString& type = "FORCE")
    {
        // Both replies stand before the host starts, because the update check is sent at once. The
        // package itself is only fetched on the button press, so a test may replace its reply
        // (delayed, stalled, unsized) after this helper returns and before it clicks.
        server.setReply("pkg/VXAssistSetup", 200, body, "application/octet-stream");
        server.setReply("v1/version/client", 200,
                        updateReply(type, server.baseUrl() + "pkg/VXAssistSetup", md5));
        startHost();
        ASSERT_TRUE(waitUntil([&] { return updateVisible(); }, 10000));
    }

    // Null before startHost() and after a reset; button(), loginVisible() and updateVisible() all
    // go through it.
    std::unique_ptr<AppHost> host;
};

} // namespace

TEST_F(AppStartup, NoWindowBeforeTheUpdateReplyThenSignIn)
{
    // The order of requests to different paths is read from the log, so the log is sent to a
    // folder of this test before the host starts.
    const QString log = dir.path() + "/logs";
    gLogger->setLogDir(log);
    gLogger->setFileOutput(true);
    // The reply is held back for 1000 ms, which leaves time to look at the windows after the
    // request has arrived and before its answer has.
    server.setDelayedReply("v1/version/client", 1000, 200, updateReply("NO"));
    startHost();
    EXPECT_TRUE(visibleWindows().isEmpty());
    ASSERT_TRUE(server.waitForRequests(2, 10000));
    ASSERT_TRUE(waitUntil([&] { return !server.requests("v1/version/client").isEmpty(); }, 10000));
    EXPECT_TRUE(visibleWindows().isEmpty()) << visibleWindows().join(",").toStdString();

    ASSERT_TRUE(waitUntil([&] { return loginVisible(); }, 10000));
    EXPECT_FALSE(updateVisible());
    EXPECT_EQ(visibleWindows(), QStringList{"loginWindow"});
    // The sign-in window asked for the server time, and on its reply for the page addresses.
    ASSERT_TRUE(waitUntil([&] { return !server.requests("v1/common/get-url").isEmpty(); }, 10000));
    EXPECT_EQ(server.requests("site/time").size(), 1);

    // Sent in this order: the server time first, then the update check.
    QFile file(QDir(log).entryInfoList({"vxlive-*.txt"}).value(0).filePath());
    // With no log file, value(0) is an empty QFileInfo, the path is empty and the open fails here.
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    const int time = text.indexOf("site/time");
    const int version = text.indexOf("v1/version/client");
    // indexOf() gives -1 for a missing text, and -1 would satisfy the "less than" below; both
    // positions are therefore checked first.
    ASSERT_GE(time, 0);
    ASSERT_GE(version, 0);
    EXPECT_LT(time, version);
}

// One way for the update check to bring no update. A status of 0 means that the server never
// answers; other values are sent as the HTTP status together with the body.
struct CheckFailure
{
    // Also becomes the last part of the test's name, where googletest accepts only letters, digits
    // and underscores.
    const char* name;
    int status;
    QByteArray body;
};

// googletest finds this by argument type and prints the name in its messages instead of the raw
// bytes of the struct.
void PrintTo(const CheckFailure& c, std::ostream* os)
{
    *os << c.name;
}

class AppUpdateCheckFails : public AppStartup, public ::testing::WithParamInterface<CheckFailure>
{
};

TEST_P(AppUpdateCheckFails, ShowsSignInNeverTheUpdateWindow)
{
    const CheckFailure& c = GetParam();
    if (c.status == 0)
        server.setSilent("v1/version/client"); // the request layer gives up after 5000 ms
    else
        server.setReply("v1/version/client", c.status, c.body);
    startHost();
    // Longer than the 5000 ms the silent case needs before the request layer gives up.
    ASSERT_TRUE(waitUntil([&] { return loginVisible(); }, 15000));
    EXPECT_FALSE(updateVisible());
    // Exactly one request: none of these outcomes is tried again, in contrast to the server code
    // -12 in the next test.
    EXPECT_EQ(server.requests("v1/version/client").size(), 1);
}

// "no_update" is a good reply and shares the expected result. "server_code" arrives with HTTP
// status 200 and fails only through the code inside its body, while "http_error" fails by the
// status itself.
INSTANTIATE_TEST_SUITE_P(
    Replies, AppUpdateCheckFails,
    ::testing::Values(CheckFailure{"no_update", 200, updateReply("NO")},
                      CheckFailure{"server_code", 200, envelope(-1, {}, "busy")},
                      CheckFailure{"unreadable", 200, "not json"},
                      CheckFailure{"http_error", 500, ""}, CheckFailure{"timeout", 0, ""}),
    [](const ::testing::TestParamInfo<CheckFailure>& info) { return info.param.name; });

TEST_F(AppStartup, RejectedClockRepeatsTheCheck)
{
    server.setReply("v1/version/client", 200, envelope(-12));
    startHost();
    ASSERT_TRUE(waitUntil([&] { return server.requests("v1/version/client").size() >= 1; }, 10000));
    // The reply changes only after a first request was seen. That one got -12, and a repeat may
    // get -12 again before the switch takes effect, which is why the count below is a minimum of 2
    // and not an exact number.
    server.setReply("v1/version/client", 200, updateReply("NO"));
    ASSERT_TRUE(waitUntil([&] { return loginVisible(); }, 10000));
    EXPECT_GE(server.requests("v1/version/client").size(), 2);
    EXPECT_FALSE(updateVisible());
}

// An offer type and whether the user may decline it. Only "FORCE" takes away the cancel and close
// buttons; an empty type behaves like "OPTIONAL".
struct Offer
{
    const char* type;
    bool allButtons;
};

void PrintTo(const Offer& o, std::ostream* os)
{
    *os << '"' << o.type << '"';
}

class AppUpdateOffered : public AppStartup, public ::testing::WithParamInterface<Offer>
{
};

TEST_P(AppUpdateOffered, ForcedShowsOnlyTheCentredDownloadButton)
{
    const Offer& o = GetParam();
    // The digest "x" and the address are never used, as the test does not press the download
    // button.
    server.setReply("v1/version/client", 200, updateReply(o.type, server.baseUrl() + "pkg", "x"));
    startHost();
    ASSERT_TRUE(waitUntil([&] { return updateVisible(); }, 10000));
    EXPECT_FALSE(loginVisible());
    EXPECT_TRUE(button("sureUpdateBtn")->isVisible());
    // isVisible() is also false for a child of a hidden window, so these checks mean something
    // only after the wait for the update window.
    EXPECT_EQ(button("cancelUpdateBtn")->isVisible(), o.allButtons);
    EXPECT_EQ(button("closeUpdateBtn")->isVisible(), o.allButtons);
    // The download button stands at x = 88 beside the cancel button and moves to 160 when it is
    // alone; its y stays 8.
    EXPECT_EQ(button("sureUpdateBtn")->x(), o.allButtons ? 88 : 160);
    EXPECT_EQ(button("sureUpdateBtn")->y(), 8);
}

INSTANTIATE_TEST_SUITE_P(Types, AppUpdateOffered,
                         ::testing::Values(Offer{"FORCE", false}, Offer{"OPTIONAL", true},
                                           Offer{"", true}),
                         [](const ::testing::TestParamInfo<Offer>& info) {
                             // googletest does not accept an empty test name, so the empty type
                             // gets a word of its own.
                             return std::string(info.param.type[0] ? info.param.type : "empty");
                         });

TEST_F(AppStartup, SkipAndCloseLeadToSignIn)
{
    for (const char* name : {"cancelUpdateBtn", "closeUpdateBtn"}) {
        server.setReply("v1/version/client", 200, updateReply("OPTIONAL"));
        startHost();
        ASSERT_TRUE(waitUntil([&] { return updateVisible(); }, 10000)) << name;
        button(name)->click();
        // No wait is needed: click() runs the connected slots before it returns, and the windows
        // have changed places by then.
        EXPECT_TRUE(loginVisible()) << name;
        EXPECT_FALSE(updateVisible()) << name;
        // The host must go before the next round starts another, and its own requests, such as the
        // one for the page addresses, may still be under way.
        waitUntil([] { return Singleton<HttpManager>::getInstance()->inFlightCount() == 0; },
                  10000);
        host.reset();
    }
}

TEST_F(AppStartup, DigestMismatchShowsSignInAndKeepsTheFile)
{
    const QByteArray package = "#!/bin/sh\nexit 0\n";
    // A digest in upper case never matches the lower-case local one.
    const QString upper = QString::fromStdString(md5Hex(package.toStdString(), 1));
    offerPackage(package, upper);
    button("sureUpdateBtn")->click();
    ASSERT_TRUE(waitUntil([&] { return loginVisible(); }, 10000));
    EXPECT_FALSE(updateVisible());
    // The progress window was made for this download and is hidden afterwards, not destroyed.
    ASSERT_NE(downloadWindow(), nullptr);
    EXPECT_FALSE(downloadWindow()->isVisible());
    QFile file(updateFile());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The full content shows that the download was complete, so it was the digest and not a broken
    // transfer that led to the sign-in window.
    EXPECT_EQ(file.readAll(), package);
}

TEST_F(AppStartup, PackageFromAnUnverifiedServerIsNeverRun)
{
    // A second server whose certificate the client does not trust. The digest offered below is the
    // right one, so only the certificate check stands between this package and its start.
    vxtest::TestHttpsServer untrusted(vxtest::TestHttpsServer::Identity::UntrustedLocalhost);
    ASSERT_TRUE(untrusted.start()) << untrusted.error().toStdString();
    const QByteArray package = "#!/bin/sh\nexit 0\n";
    untrusted.setReply("pkg/VXAssistSetup", 200, package, "application/octet-stream");
    server.setReply("v1/version/client", 200,
                    updateReply("FORCE", untrusted.baseUrl() + "pkg/VXAssistSetup",
                                QString::fromStdString(md5Hex(package.toStdString(), 0))));
    startHost();
    ASSERT_TRUE(waitUntil([&] { return updateVisible(); }, 10000));
    button("sureUpdateBtn")->click();
    // The refused handshake ends the download like an empty one: the file goes, the offer stays.
    ASSERT_TRUE(waitUntil([&] { return untrusted.handshakeFailures() > 0; }, 10000));
    // The file is also missing before the download begins. Waiting for the failed handshake first
    // makes sure that its absence now means it was removed.
    ASSERT_TRUE(waitUntil([&] { return !QFile::exists(updateFile()); }, 10000));
    // Time for a late change of windows to happen, so that the checks below would notice it.
    waitUntil([] { return false; }, 300);
    EXPECT_TRUE(untrusted.requests().isEmpty());
    EXPECT_TRUE(updateVisible());
    EXPECT_FALSE(loginVisible());
}

// Only an https address may bring the package: anything else is never even connected to.
TEST_F(AppStartup, PackageAddressThatIsNotHttpsIsNeverFetched)
{
    const QByteArray package = "#!/bin/sh\nexit 0\n";
    server.setReply("pkg/VXAssistSetup", 200, package, "application/octet-stream");
    QString plain = server.baseUrl() + "pkg/VXAssistSetup";
    // Cuts the five letters of "https" and puts "http" there; host, port and path stay the same,
    // so a fetch would reach this very server.
    plain.replace(0, 5, "http");
    server.setReply(
        "v1/version/client", 200,
        updateReply("FORCE", plain, QString::fromStdString(md5Hex(package.toStdString(), 0))));
    startHost();
    ASSERT_TRUE(waitUntil([&] { return updateVisible(); }, 10000));
    button("sureUpdateBtn")->click();
    // A refused address gives up the offer and goes on to the sign-in window, whereas a failed
    // handshake keeps the offer open.
    ASSERT_TRUE(waitUntil([&] { return loginVisible(); }, 10000));
    waitUntil([] { return false; }, 500);
    // The server speaks TLS on this port, so a plain request would not get as far as the request
    // list. The handshake count is checked as well for that reason.
    EXPECT_EQ(server.handshakeFailures(), 0);
    EXPECT_TRUE(server.requests("pkg/VXAssistSetup").isEmpty());
    EXPECT_FALSE(QFile::exists(updateFile()));
    EXPECT_FALSE(updateVisible());
}

TEST_F(AppStartup, EmptyPackageIsDeletedAndTheOfferStays)
{
    offerPackage(QByteArray(), "d41d8cd98f00b204e9800998ecf8427e");
    button("sureUpdateBtn")->click();
    ASSERT_TRUE(server.waitForRequests(3, 10000));
    // A total of three does not tell which requests came, so the one for the package is waited for
    // by its path.
    ASSERT_TRUE(waitUntil([&] { return server.requests("pkg/VXAssistSetup").size() == 1; }, 10000));
    ASSERT_TRUE(waitUntil([&] { return !QFile::exists(updateFile()); }, 10000));
    waitUntil([] { return false; }, 300);
    EXPECT_TRUE(updateVisible());
    EXPECT_FALSE(loginVisible());

    // The offer can be taken again, and that download is judged on its own digest.
    server.setReply("pkg/VXAssistSetup", 200, "payload", "application/octet-stream");
    // The offer still carries the digest given at the top, which "payload" does not have. This
    // download therefore ends at the sign-in window with its file kept, where the empty one was
    // deleted and left the offer up.
    button("sureUpdateBtn")->click();
    ASSERT_TRUE(waitUntil([&] { return loginVisible(); }, 10000));
    QFile file(updateFile());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("payload"));
}

TEST_F(AppStartup, SecondPressDuringDownloadStartsNothing)
{
    const QByteArray package(64 * 1024, 'v');
    // An MD5 digest in hex has 32 digits, so "0" can match no package. The test ends at the
    // sign-in window with the file kept, and nothing is installed.
    offerPackage(package, "0");
    // Held back for 600 ms so that the first download is still running when the second click
    // comes.
    server.setDelayedReply("pkg/VXAssistSetup", 600, 200, package);
    button("sureUpdateBtn")->click();
    button("sureUpdateBtn")->click();
    ASSERT_TRUE(waitUntil([&] { return loginVisible(); }, 10000));
    EXPECT_EQ(server.requests("pkg/VXAssistSetup").size(), 1);
    QFile file(updateFile());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), package);
}

TEST_F(AppStartup, SlowDownloadShowsSignInAfterTwoSeconds)
{
    offerPackage("late", "0");
    // The package comes 3500 ms after its request, well past the two seconds after which the
    // sign-in window appears.
    server.setDelayedReply("pkg/VXAssistSetup", 3500, 200, "late");
    QElapsedTimer clock;
    clock.start();
    button("sureUpdateBtn")->click();
    ASSERT_TRUE(waitUntil([&] { return loginVisible(); }, 10000));
    // 100 ms short of the two seconds, to allow for timer inaccuracy.
    EXPECT_GE(clock.elapsed(), 1900);
    // The download goes on beside the sign-in window and still ends in the digest check.
    ASSERT_TRUE(waitUntil([&] { return !server.requests("pkg/VXAssistSetup").isEmpty(); }, 10000));
    // The file is opened anew on each try, until it holds the whole late body.
    ASSERT_TRUE(waitUntil(
        [&] {
            QFile f(updateFile());
            return f.open(QIODevice::ReadOnly) && f.readAll() == "late";
        },
        10000));
}

// Stall and size limits shortened for one test; the defaults come back at its end.
struct ShortDownloadLimits
{
    // The limits are set through a static function and so hold for every UpdateManager in the
    // process, not just for this test's host.
    ShortDownloadLimits(int stallMs, qint64 capBytes)
    {
        UpdateManager::setDownloadLimits(stallMs, capBytes);
    }
    // 60000 ms and 2^30 = 1073741824 bytes repeat UpdateManager's own defaults. If those change,
    // these must follow, or later tests would run with the old ones.
    ~ShortDownloadLimits() { UpdateManager::setDownloadLimits(60000, qint64(1) << 30); }
};

// The logger writes to a file of the test's own while it lives, so its lines can be read.
struct LogToFile
{
    // Members are destroyed after the destructor's body has run, so file output is already off
    // when this folder is deleted.
    QTemporaryDir dir;
    LogToFile()
    {
        gLogger->setLogDir(dir.path());
        gLogger->setFileOutput(true);
    }
    ~LogToFile() { gLogger->setFileOutput(false); }
    // A fresh QFileInfo each time, so no earlier size is cached; 0 while there is no file yet.
    qint64 size() const { return QFileInfo(gLogger->getLogFilePath()).size(); }
    // Lines written since start.
    QByteArray since(qint64 start) const
    {
        // Empty when the file cannot be opened or positioned. A caller that polls for a text then
        // simply finds nothing and tries again.
        QFile log(gLogger->getLogFilePath());
        if (!log.open(QIODevice::ReadOnly) || !log.seek(start))
            return QByteArray();
        return log.readAll();
    }
};

// A download that stops bringing bytes ends as a failure instead of waiting for ever: the file
// goes and the sign-in window takes over.
TEST_F(AppStartup, StalledDownloadEndsAsAFailure)
{
    // The stall limit is 400 ms; the cap of 2^20 = 1048576 bytes is far above the few bytes sent,
    // so the size limit cannot be what ends these downloads.
    const ShortDownloadLimits limits(400, 1 << 20);
    const LogToFile log;
    const QByteArray package = "#!/bin/sh\nexit 0\n";
    const QString md5 = QString::fromStdString(md5Hex(package.toStdString(), 0));
    const struct
    {
        const char* what;
        bool partial;
    } cases[] = {{"no answer at all", false}, {"body stops half-way", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        offerPackage(package, md5);
        // In the partial case 1000 bytes do arrive. The limit must therefore also run between
        // pieces of the body and not only until the first byte.
        if (c.partial)
            server.setStalledReply("pkg/VXAssistSetup", 100000, QByteArray(1000, 'p'));
        else
            server.setSilent("pkg/VXAssistSetup");
        // Both cases write to the same log. Reading from this position keeps the second from being
        // satisfied by the first one's lines.
        const qint64 logStart = log.size();
        button("sureUpdateBtn")->click();
        ASSERT_TRUE(waitUntil(
            [&] { return log.since(logStart).contains("download failed (stalled)"); }, 10000))
            << log.since(logStart).toStdString();
        EXPECT_TRUE(log.since(logStart).contains("download stalled: no data for 400 ms"));
        // A stall leads on to the sign-in window, while an empty package leaves the offer open.
        EXPECT_TRUE(loginVisible());
        EXPECT_FALSE(updateVisible());
        // Either state will do: no progress window at all, or one that is hidden.
        EXPECT_TRUE(downloadWindow() == nullptr || !downloadWindow()->isVisible());
        EXPECT_FALSE(QFile::exists(updateFile()));
        resetHost();
    }
}

// What is written is bounded: by the size the reply announces, and by the cap where it
// announces none. A reply without a size that stays within the cap still goes to the digest.
TEST_F(AppStartup, DownloadLargerThanTheCapIsRefused)
{
    // The cap is 64 * 1024 = 65536 bytes and the package below 204800. The stall limit of 10000 ms
    // is long enough to stay out of the way.
    const ShortDownloadLimits limits(10000, 64 * 1024);
    const LogToFile log;
    const QByteArray big(200 * 1024, 'b');
    const struct
    {
        const char* what;
        bool sized;
    } cases[] = {{"size announced", true}, {"no size announced", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The digest is correct, so the size is the only ground for refusal.
        offerPackage(big, QString::fromStdString(md5Hex(big.toStdString(), 0)));
        if (!c.sized)
            server.setUnsizedReply("pkg/VXAssistSetup", big);
        const qint64 logStart = log.size();
        button("sureUpdateBtn")->click();
        ASSERT_TRUE(waitUntil(
            [&] { return log.since(logStart).contains("download failed (too large)"); }, 10000))
            << log.since(logStart).toStdString();
        EXPECT_TRUE(log.since(logStart).contains("download larger than 65536 bytes"));
        EXPECT_TRUE(loginVisible());
        EXPECT_FALSE(QFile::exists(updateFile()));
        resetHost();
    }

    // 20 * 1024 = 20480 bytes, under the cap. The digest "0" cannot match, which makes the result
    // visible: a download refused for its size loses its file, one refused for its digest keeps
    // it, here with all its bytes.
    const QByteArray small(20 * 1024, 's');
    offerPackage(small, "0");
    server.setUnsizedReply("pkg/VXAssistSetup", small);
    button("sureUpdateBtn")->click();
    ASSERT_TRUE(waitUntil([&] { return loginVisible(); }, 10000));
    QFile file(updateFile());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), small);
}

// ---- sign-in ----

class AppSignIn : public AppStartup
{
protected:
    // Brings the program to an idle sign-in window, so that a test sees only the requests it
    // causes itself.
    void SetUp() override
    {
        AppStartup::SetUp();
        server.setReply("v1/version/client", 200, updateReply("NO"));
        startHost();
        ASSERT_TRUE(waitUntil([&] { return loginVisible(); }, 10000));
        // The page addresses are asked for after the server time has been answered. Clearing the
        // list before that request would let it turn up in the middle of a test.
        ASSERT_TRUE(
            waitUntil([&] { return !server.requests("v1/common/get-url").isEmpty(); }, 10000));
        server.clearRequests();
    }
    // Works on the real fields and button, so trimming, the empty check and the digest all take
    // part.
    void signIn(const QString& name, const QString& password)
    {
        host->loginWindow->findChild<QLineEdit*>("mobileText")->setText(name);
        host->loginWindow->findChild<QLineEdit*>("passwdText")->setText(password);
        host->loginWindow->findChild<QPushButton*>("loginBtn")->click();
    }
    // Holds the message of the local check for empty fields; messages from the server go to the
    // toast instead.
    QString resultLabel() const
    {
        return host->loginWindow->findChild<QLabel*>("loginResLabel")->text();
    }
};

TEST_F(AppSignIn, SendsTrimmedNameAndPasswordDigestThenFillsUserInfo)
{
    server.setReply("v1/user/anchor-login", 200,
                    envelope(200, QJsonObject{{"programId", "p-77"},
                                              {"userId", 4242},
                                              {"nickname", "Ann"},
                                              {"sessionId", "s-secret"},
                                              {"avatar", "https://127.0.0.1:1/a.jpg"}}));
    // Blanks on both sides of both values: the name loses them, the password keeps them and they
    // count in its digest.
    signIn("  ann@example  ", " pass word ");
    ASSERT_TRUE(
        waitUntil([&] { return !server.requests("v1/user/anchor-login").isEmpty(); }, 10000));
    const QJsonObject body = jsonBody(server.requests("v1/user/anchor-login").first());
    EXPECT_EQ(body.value("identity").toString(), "ann@example");
    EXPECT_EQ(body.value("password").toString(), QString::fromStdString(md5Hex(" pass word ", 0)));
    EXPECT_FALSE(server.requests("v1/user/anchor-login").first().body.contains("pass word"));

    // The main window is created by the first successful sign-in; until then the pointer is null.
    ASSERT_TRUE(waitUntil([&] { return host->liveMainWindow && !loginVisible(); }, 10000));
    EXPECT_TRUE(host->liveMainWindow->isVisible());
    UserInfo* user = UserInfo::getInstance();
    // The reply gives userId as the number 4242, and it is kept as text.
    EXPECT_EQ(user->userId, "4242");
    EXPECT_EQ(user->programId, "p-77");
    EXPECT_EQ(user->sessionId, "s-secret");
    EXPECT_EQ(user->avatar, "https://127.0.0.1:1/a.jpg");
    EXPECT_EQ(resultLabel(), "");

    // A second sign-in reuses the main window.
    LiveMainWindow* first = host->liveMainWindow;
    // The sign-in window was only hidden, so it can be shown again. The scripted reply still
    // stands and answers the second sign-in too.
    host->loginWindow->show();
    signIn("ann@example", "x");
    ASSERT_TRUE(waitUntil([&] { return !loginVisible(); }, 10000));
    EXPECT_EQ(host->liveMainWindow, first);
}

TEST_F(AppSignIn, RefusedSignInShowsTheMessageInTheToast)
{
    server.setReply("v1/user/anchor-login", 200, envelope(-3, {}, "密码错误"));
    signIn("ann", "bad");
    ASSERT_TRUE(waitUntil([&] { return SToast::getInstance()->isVisible(); }, 10000));
    EXPECT_TRUE(loginVisible());
    // A refusal must not create the main window, not even a hidden one.
    EXPECT_EQ(host->liveMainWindow, nullptr);
    const auto labels = SToast::getInstance()->findChildren<QLabel*>();
    ASSERT_FALSE(labels.isEmpty());
    EXPECT_EQ(labels.first()->text(), "密码错误");
    EXPECT_EQ(resultLabel(), "");
}

TEST_F(AppSignIn, SignInLostOnTheNetworkShowsTheNetworkToast)
{
    // The web layer only reports the failure; the start-up installs the toast that shows it.
    server.setReply("v1/user/anchor-login", 502, "bad gateway");
    // The toast is one object for the whole process and may still be showing from an earlier test,
    // in which case the wait below would end at once.
    SToast::getInstance()->hide();
    signIn("ann", "pw");
    ASSERT_TRUE(waitUntil([&] { return SToast::getInstance()->isVisible(); }, 10000));
    const auto labels = SToast::getInstance()->findChildren<QLabel*>();
    ASSERT_FALSE(labels.isEmpty());
    EXPECT_EQ(labels.first()->text(), QString::fromUtf8("网络异常"));
    EXPECT_TRUE(loginVisible());
}

TEST_F(AppSignIn, EmptyFieldsAreNotSent)
{
    // The name is trimmed before the check, so three blanks count as empty. The password is taken
    // as typed, so three blanks are a password and are sent.
    const struct
    {
        const char* name;
        const char* password;
        bool sent;
    } cases[] = {{"", "pw", false},
                 {"   ", "pw", false},
                 {"ann", "", false},
                 {"", "", false},
                 {"ann", "   ", true}};
    for (const auto& c : cases) {
        signIn(c.name, c.password);
        // A request that must not come can only be given time to appear: 300 ms there, up to 10000
        // ms where one is expected. The checks that follow decide, not the result of this wait.
        waitUntil([&] { return !server.requests("v1/user/anchor-login").isEmpty(); },
                  c.sent ? 10000 : 300);
        EXPECT_EQ(server.requests("v1/user/anchor-login").isEmpty(), !c.sent) << c.name;
        // The last row follows refused ones, so it also shows that the old message is cleared once
        // a sign-in is sent.
        EXPECT_EQ(resultLabel(), c.sent ? "" : "用户名或密码为空") << c.name << "/" << c.password;
        waitUntil([] { return Singleton<HttpManager>::getInstance()->inFlightCount() == 0; },
                  10000);
        // Each row judges by whether the list is empty, so it has to start from an empty one.
        server.clearRequests();
    }
}

TEST_F(AppStartup, PageAddressesReplaceDefaultsOnlyWhenGiven)
{
    AppConfig* config = AppConfig::getInstance();
    // Taken before the host starts, since the reply may overwrite it.
    const std::string defaultWechat = config->wechatLoginUrl;
    server.setReply("v1/common/get-url", 200,
                    envelope(200, QJsonObject{{"qqLoginUrl", "https://q/login"},
                                              {"wechatLoginUrl", ""},
                                              {"enterRoomUrl", "https://r/room"}}));
    server.setReply("v1/version/client", 200, updateReply("NO"));
    startHost();
    // The changed address is the sign that the reply has been handled; the two checks after it
    // rely on that.
    ASSERT_TRUE(waitUntil([&] { return config->qqLoginUrl == "https://q/login"; }, 10000));
    EXPECT_EQ(config->enterRoomUrl, "https://r/room");
    // The reply does contain wechatLoginUrl, but as an empty text, and that must count as not
    // given.
    EXPECT_EQ(config->wechatLoginUrl, defaultWechat);
}

// ---- confirm box ----

TEST(AppConfirmBox, ReturnsOneOnlyForOk)
{
    const struct
    {
        const char* how;
        int result;
    } cases[] = {{"noticeSureBtn", 1}, {"noticeCancelBtn", 2}, {"closeNoticeBtn", 2}, {"", 2}};
    for (const auto& c : cases) {
        QString seenText;
        // showMsgBox() returns only once the box is answered, so the answer has to be scheduled
        // beforehand. The timer fires inside the box's own event loop, and the captured locals are
        // still alive then.
        QTimer::singleShot(50, [&] {
            QWidget* box = topLevel("msgBoxDialog");
            ASSERT_NE(box, nullptr);
            seenText = box->findChild<QLabel*>("notice2Label")->text();
            EXPECT_EQ(box->windowTitle(), "VX直播伴侣");
            // The empty entry closes the window itself instead of pressing a button, and must
            // count as a refusal, 2, like cancel.
            if (*c.how)
                box->findChild<QPushButton*>(c.how)->click();
            else
                box->close();
        });
        EXPECT_EQ(MsgBoxDialog::showMsgBox(nullptr, "正在运行", QString()), c.result) << c.how;
        EXPECT_EQ(seenText, "正在运行");
        EXPECT_EQ(topLevel("msgBoxDialog"), nullptr); // deleted after the answer
    }
}

// ---- style sheet ----

TEST(AppStyleSheet, LoadsWholeFileOrNothing)
{
    QTemporaryDir dir;
    const QString file = dir.filePath("style.qss");
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("QLabel { color: #d5d9e0; } /* 直播 */");
    // Closing flushes the text to disk, without which the load below could read an incomplete
    // file.
    f.close();
    loadStyleSheet(file);
    // The characters outside ASCII show that the file is decoded as UTF-8, and the comment that
    // nothing is stripped.
    EXPECT_EQ(qApp->styleSheet(), QString("QLabel { color: #d5d9e0; } /* 直播 */"));
    loadStyleSheet(dir.filePath("missing.qss"));
    // A missing file clears the sheet that was set before; it does not leave it in place.
    EXPECT_EQ(qApp->styleSheet(), QString());
}

// ---- single instance ----

TEST(AppSingleInstance, SecondStartRunsOnlyWhenConfirmed)
{
    // Starts as true so that the check for false below proves that the call wrote it.
    bool running = true;
    std::unique_ptr<InstanceGuard> first = checkSingleInstance(running);
    ASSERT_NE(first, nullptr);
    EXPECT_FALSE(running);

    const struct
    {
        const char* button;
        bool confirmed;
    } cases[] = {{"noticeSureBtn", true}, {"noticeCancelBtn", false}, {"closeNoticeBtn", false}};
    for (const auto& c : cases) {
        // A guard is returned even when another instance holds the place; only `running` tells the
        // two cases apart. This one ends with each round, while `first` keeps holding.
        std::unique_ptr<InstanceGuard> second = checkSingleInstance(running);
        EXPECT_TRUE(running);
        EXPECT_NE(second, nullptr);
        QString asked;
        // confirmSecondInstance() blocks in the box, so the press is scheduled before the call.
        QTimer::singleShot(50, [&] {
            QWidget* box = topLevel("msgBoxDialog");
            ASSERT_NE(box, nullptr);
            asked = box->findChild<QLabel*>("notice2Label")->text();
            box->findChild<QPushButton*>(c.button)->click();
        });
        EXPECT_EQ(confirmSecondInstance(), c.confirmed) << c.button;
        EXPECT_EQ(asked, "VX直播助手已经在运行,是否强制运行?");
    }

    // Once every holder has gone, the next start is not asked.
    first.reset();
    // `running` is still true from the loop, and the guards made there have ended with their
    // rounds. With `first` released as well, the call must set it back to false.
    std::unique_ptr<InstanceGuard> next = checkSingleInstance(running);
    EXPECT_FALSE(running);
}
