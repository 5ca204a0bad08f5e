// The studio's room part against the scripted web API and the local room-message server: what
// the platform and the room server receive, and that the window keeps working while they fail.
#include "RoomFixture.h"

#include "AppHost.h"
#include "LoginUserInfo.h"
#include "LoginWindow.h"
#include "WebApi.h"

#include <QApplication>
#include <QMenu>
#include <QTest>
#include <QRegularExpression>

#include <algorithm>

using namespace roomtest;

namespace {

// Counts event-loop turns and the longest gap between them while it lives: a frozen interface
// thread shows as a long gap.
class Responsiveness
{
public:
    Responsiveness()
    {
        mTimer.setInterval(5);
        QObject::connect(&mTimer, &QTimer::timeout, [this] {
            mLongest = std::max<qint64>(mLongest, mSince.restart());
            ++mTurns;
        });
        mSince.start();
        mTimer.start();
    }
    int turns() const { return mTurns; }
    qint64 longestGapMs() const { return std::max<qint64>(mLongest, mSince.elapsed()); }

private:
    QTimer mTimer;
    QElapsedTimer mSince;
    qint64 mLongest = 0;
    int mTurns = 0;
};

int requestCount(const vxtest::TestHttpsServer& server, const char* path)
{
    return server.requests(QLatin1String(path)).size();
}

class StudioRoom : public RoomFixture
{
protected:
    // Moves room time on in steps of seconds, with the window's timer ticking at each step,
    // and checks after every step that never more than one client exists.
    void advance(int seconds, int step = 2)
    {
        for (int done = 0; done < seconds; done += step) {
            clock->advance(step);
            // One tick at every step for sure, whatever the machine's load; the timer adds more.
            window->timerTimeOut();
            pumpFor(60);
            EXPECT_LE(clientThreads().size(), 1u);
        }
    }
    // Advances until the client has been replaced `count` times in all.
    bool replaceUntil(int count)
    {
        for (int i = 0; i < 200 && logHits("chatClient failedTimes=" + std::to_string(count)) == 0;
             ++i)
            advance(2);
        return logHits("chatClient failedTimes=" + std::to_string(count)) == 1;
    }
};

} // namespace

TEST_F(StudioRoom, ShowMainFetchesTheKeyChecksTheRoomAndConnectsTheClient)
{
    showAndConnect();
    // The key is fetched and only stored; the room is checked once. (The two requests go out
    // together on connections of their own, so their arrival order is not fixed.)
    ASSERT_TRUE(waitUntil(
        [] { return AppConfig::getInstance()->pubKey == RsaKeys::shared().pubKeyText; }, 10000));
    EXPECT_EQ(requestCount(server, kPublicKeyPath), 1);
    EXPECT_EQ(requestCount(server, kRoomCheckPath), 1);
    EXPECT_TRUE(browser.urls.isEmpty());

    // The login names the host's programme and the server it was sent to.
    const auto frames = room.frames();
    std::vector<std::string> login;
    ASSERT_TRUE(ChatRoomServer::decodeStrAvg(frames.front().body, login));
    ASSERT_GE(login.size(), 2u);
    EXPECT_EQ(login[0], "1001");
    EXPECT_EQ(login[1], "127.0.0.1");

    // The window's timer feeds the heartbeat.
    EXPECT_TRUE(waitUntil([&] { return room.countFrames(ChatCmdHeartbeat) >= 3; }, 5000));
    EXPECT_EQ(room.connectionCount(), 1);
}

TEST_F(StudioRoom, FailedRoomCheckIsAskedAgainLaterWhileTheWindowKeepsWorking)
{
    // A second of room time lasts 500 ms here, so the 2-second pause is 1 s.
    clock = std::make_shared<TestChatClock>(static_cast<int64_t>(time(nullptr)), 500);
    RoomPlan::setClock(clock);
    server.setReply(kRoomCheckPath, 200, envelope(-1));

    window->showMain();
    ASSERT_TRUE(waitUntil([&] { return logHits("onCheckEnterRoom error") == 1; }, 10000));
    QElapsedTimer sinceFailure;
    sinceFailure.start();
    Responsiveness ui;
    ASSERT_TRUE(waitUntil([&] { return requestCount(server, kRoomCheckPath) == 2; }, 10000));
    const qint64 second = sinceFailure.elapsed();
    ASSERT_TRUE(waitUntil([&] { return logHits("onCheckEnterRoom error") == 2; }, 10000));
    const qint64 secondFailure = sinceFailure.elapsed();
    ASSERT_TRUE(waitUntil([&] { return requestCount(server, kRoomCheckPath) == 3; }, 10000));
    const qint64 third = sinceFailure.elapsed();
    // Each failure is followed by the pause before the next request, never by a burst.
    EXPECT_GE(second, 950);
    EXPECT_GE(third - secondFailure, 950);
    // And the interface thread ran on during the pauses (a sleep would stall it for 1 s).
    EXPECT_GT(ui.turns(), 50);
    EXPECT_LT(ui.longestGapMs(), 600);
    EXPECT_EQ(room.connectionCount(), 0);

    // The platform recovers: the next retry brings one client, and the requests stop.
    server.setReply(kRoomCheckPath, 200, roomServerReply(room));
    ASSERT_TRUE(waitUntil([&] { return room.countFrames(ChatCmdLogin) == 1; }, 10000));
    const int asked = requestCount(server, kRoomCheckPath);
    pumpFor(600);
    EXPECT_EQ(requestCount(server, kRoomCheckPath), asked);
    EXPECT_EQ(room.connectionCount(), 1);
    // Failed room checks are not shown to the host.
    EXPECT_FALSE(NoticeWindow::getInstance()->isVisible());
}

TEST_F(StudioRoom, SecondRoomCheckReplacesTheClientAndEndsItsThread)
{
    ASSERT_TRUE(clientThreads().empty());
    showAndConnect();
    const auto first = clientThreads();
    ASSERT_EQ(first.size(), 1u);
    const std::string firstThread = *first.begin();

    // Every sign-in asks again; the old client is gone before the new one connects.
    window->showMain();
    ASSERT_TRUE(waitUntil([&] { return room.countFrames(ChatCmdLogin) == 2; }, 15000));
    EXPECT_EQ(threadIds().count(firstThread), 0u);
    EXPECT_TRUE(waitUntil([&] { return room.openConnectionCount() == 1; }, 5000));
    EXPECT_EQ(room.connectionCount(), 2);
    EXPECT_EQ(clientThreads().size(), 1u);
}

TEST_F(StudioRoom, ClientThatGivesUpIsReplacedButNoPollWhileIdle)
{
    showAndConnect(); // the room server leaves heartbeats unanswered
    ASSERT_TRUE(replaceUntil(1));
    EXPECT_EQ(logHits("ChatClient mConnectTimes=5"), 1);
    // The fresh client logs in on a connection of its own.
    const int logins = room.countFrames(ChatCmdLogin);
    advance(4);
    EXPECT_TRUE(waitUntil([&] { return room.countFrames(ChatCmdLogin) > logins; }, 5000) ||
                room.latestConnectionOpen());

    ASSERT_TRUE(replaceUntil(4));
    EXPECT_EQ(clientThreads().size(), 1u);
    // Idle: replacements alone never poll the co-host state.
    advance(30);
    EXPECT_EQ(requestCount(server, kPkInfoPath), 0);
}

TEST_F(StudioRoom, ThirdReplacementWhileLiveStartsThePollAtMostEveryTenSeconds)
{
    vxtest::RtmpIngest ingest;
    showAndConnect();
    goLive(ingest, "poll");
    // The start of the broadcast asks once by itself.
    ASSERT_TRUE(waitUntil([&] { return requestCount(server, kPkInfoPath) == 1; }, 10000));

    ASSERT_TRUE(replaceUntil(2));
    pumpFor(200);
    EXPECT_EQ(requestCount(server, kPkInfoPath), 1) << "two replacements: no poll yet";

    ASSERT_TRUE(replaceUntil(3));
    EXPECT_TRUE(waitUntil([&] { return requestCount(server, kPkInfoPath) == 2; }, 5000))
        << "the third replacement's tick polls";
    // The timer ticks every 2 s; polls come every 10 s of room time.
    advance(30);
    EXPECT_TRUE(waitUntil([&] { return requestCount(server, kPkInfoPath) == 5; }, 5000));
    pumpFor(200);
    EXPECT_EQ(requestCount(server, kPkInfoPath), 5);
    stopLive();
}

TEST_F(StudioRoom, PkInfoRepliesAttachKeepOrTakeDownTheLayout)
{
    auto layoutOn = [] {
        return core_filter_enabled("camera", "agora_filter") && core_source_exist("agora_video") &&
               core_source_exist("local_agora_video");
    };
    auto ask = [&](const QByteArray& reply) {
        server.setReply(kPkInfoPath, 200, reply);
        const int before = requestCount(server, kPkInfoPath);
        WebApi::getPkInfo(window.get());
        ASSERT_TRUE(
            waitUntil([&] { return requestCount(server, kPkInfoPath) == before + 1; }, 10000));
        ASSERT_TRUE(waitUntil([] { return manager()->inFlightCount() == 0; }, 10000));
    };

    ask(envelope(-1240));
    EXPECT_FALSE(layoutOn()) << "no session, no layout";

    ask(pkInfoReply(200, "12", "34"));
    EXPECT_TRUE(layoutOn());
    EXPECT_EQ(logHits("pk is running, joinchannel,channelId=12-34"), 1);
    // The filter joins the channel of both hosts as the host's own user.
    EXPECT_EQ(obsLogHits("channelId=12-34,ownUserId=2002"), 1);

    ask(pkInfoReply(200, "56", "78"));
    EXPECT_TRUE(layoutOn());
    EXPECT_EQ(obsLogHits("channelId=56-78"), 0) << "the first channel is kept";

    ask(envelope(-1240));
    EXPECT_TRUE(layoutOn()) << "-1240 leaves the layout as it is";

    ask(envelope(-1));
    EXPECT_FALSE(layoutOn());
    EXPECT_FALSE(core_filter_enabled("camera", "agora_filter"));
    EXPECT_EQ(logHits("getPkInfo error,code=-1"), 1);
}

TEST_F(StudioRoom, RoomButtonOpensThePageWithTheEncryptedIds)
{
    AppConfig::getInstance()->pubKey = RsaKeys::shared().pubKeyText;
    button("enterRoomBtn")->click();
    ASSERT_EQ(browser.urls.size(), 1);
    const QString url = browser.urls[0].toString(QUrl::FullyEncoded);
    const QString prefix = QStringLiteral("https://site.test/auth/enter-room?token=");
    ASSERT_TRUE(url.startsWith(prefix)) << url.toStdString();
    const QString token = url.mid(prefix.size());
    EXPECT_EQ(token.size(), 344);

    const QByteArray plain = RsaKeys::shared().decrypt(token);
    const QRegularExpression form(
        QStringLiteral("^\\{\"programId\":\"1001\",\"sessionId\":\"s-1\",\"timestamp\":\"(\\d+)\","
                       "\"userId\":\"2002\"\\}\\n$"));
    const QRegularExpressionMatch match = form.match(QString::fromUtf8(plain));
    ASSERT_TRUE(match.hasMatch()) << plain.toStdString();
    const int timestamp = match.captured(1).toInt();
    EXPECT_GE(timestamp, 10);
    EXPECT_LE(timestamp, 9999);
    EXPECT_EQ(requestCount(server, kPublicKeyPath), 0) << "a stored key is used as it is";
}

TEST_F(StudioRoom, RoomButtonWithoutAKeyFetchesItThenOpensThePage)
{
    button("enterRoomBtn")->click();
    EXPECT_TRUE(browser.urls.isEmpty());
    ASSERT_TRUE(waitUntil([&] { return browser.urls.size() == 1; }, 10000));
    EXPECT_EQ(requestCount(server, kPublicKeyPath), 1);
    EXPECT_EQ(AppConfig::getInstance()->pubKey, RsaKeys::shared().pubKeyText);
    const QString url = browser.urls[0].toString(QUrl::FullyEncoded);
    const QByteArray plain = RsaKeys::shared().decrypt(url.section(QStringLiteral("token="), 1));
    EXPECT_TRUE(plain.startsWith("{\"programId\":\"1001\"")) << plain.toStdString();
}

TEST_F(StudioRoom, KeysThatCannotBeUsedShowANoticeAndOpenNothing)
{
    const std::string pem =
        QByteArray::fromBase64(QByteArray::fromStdString(RsaKeys::shared().pubKeyText))
            .toStdString();
    struct Case
    {
        const char* what;
        std::string key;
    } cases[] = {
        {"the PEM text rather than its Base64", pem},
        {"Base64 of text without PEM lines", QByteArray("no key here").toBase64().toStdString()},
        {"a PEM whose body is cut",
         QByteArray::fromStdString(pem.substr(0, 60) + "\n-----END PUBLIC KEY-----\n")
             .toBase64()
             .toStdString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AppConfig::getInstance()->pubKey = c.key;
        button("enterRoomBtn")->click();
        EXPECT_EQ(noticeLine(1), QStringLiteral("rsaCypher setPubKey error"));
        NoticeWindow::getInstance()->hide();
    }
    EXPECT_TRUE(browser.urls.isEmpty());

    // Without a key, and the platform failing to give one: its notice, nothing opened.
    AppConfig::getInstance()->pubKey.clear();
    server.setReply(kPublicKeyPath, 200, envelope(-3));
    button("enterRoomBtn")->click();
    ASSERT_TRUE(waitUntil([] { return !noticeLine(1).isEmpty(); }, 10000));
    EXPECT_EQ(noticeLine(1), QStringLiteral("getPublicKey error,code=-3"));
    EXPECT_EQ(noticeLine(2), QStringLiteral("请检查网络是否正常"));
    EXPECT_TRUE(browser.urls.isEmpty());
}

// The token carries the session id: a room page address from the platform's reply that is not
// https on the site's or the API's host gets nothing.
TEST_F(StudioRoom, RoomPageOffThePlatformsHostsGetsNoToken)
{
    AppConfig::getInstance()->pubKey = RsaKeys::shared().pubKeyText;
    UrlCatcher clearText;
    QDesktopServices::setUrlHandler(QStringLiteral("http"), &clearText, "openUrl");
    const std::string api = server.baseUrl().toStdString();
    const struct
    {
        std::string address;
        bool opens;
    } cases[] = {
        {"https://site.test/auth/enter-room", true},
        {"https://SITE.test:443/auth/enter-room", true},
        {api + "auth/enter-room", true},
        {"http://site.test/auth/enter-room", false},
        {"https://elsewhere.test/auth/enter-room", false},
        {"https://site.test:8443/auth/enter-room", false},
        {"https://site.test.elsewhere.test/auth/enter-room", false},
        {"https://site.test@elsewhere.test/auth/enter-room", false},
        {"site.test/auth/enter-room", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        AppConfig::getInstance()->enterRoomUrl = c.address;
        browser.urls.clear();
        NoticeWindow::getInstance()->hide();
        button("enterRoomBtn")->click();
        if (c.opens) {
            ASSERT_EQ(browser.urls.size(), 1);
            EXPECT_TRUE(browser.urls[0].toString(QUrl::FullyEncoded).contains("?token="));
            EXPECT_FALSE(NoticeWindow::getInstance()->isVisible());
        } else {
            EXPECT_TRUE(browser.urls.isEmpty());
            EXPECT_EQ(noticeLine(1), QStringLiteral("enterRoomUrl error"));
        }
    }
    QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
    EXPECT_TRUE(clearText.urls.isEmpty());
    EXPECT_EQ(logHits("is not an https address of the platform, room page not opened"), 7);
}

TEST_F(StudioRoom, SignOutAndInAgainKeepsOneWindowWithANewClient)
{
    window.reset(); // the program's own window comes with the first sign-in
    server.setReply("site/time", 200, envelope(200, QJsonObject{{"time", 0}}));
    AppHost host;
    LoginUserInfo info;
    info.userId = "2002";
    info.programId = "1001";
    info.sessionId = "s-1";
    info.avatar = UserInfo::getInstance()->avatar;

    host.loginWindow->onLoginSuccess(info);
    LiveMainWindow* main = host.liveMainWindow;
    ASSERT_NE(main, nullptr);
    ASSERT_TRUE(waitUntil([&] { return room.countFrames(ChatCmdLogin) == 1; }, 15000));
    const auto first = clientThreads();
    ASSERT_EQ(first.size(), 1u);
    const std::string firstThread = *first.begin();

    main->loginOutTriggered();
    EXPECT_FALSE(main->isVisible());
    EXPECT_TRUE(host.loginWindow->isVisible());
    // The old client's thread has ended by the time the sign-out returns.
    EXPECT_EQ(threadIds().count(firstThread), 0u);
    EXPECT_TRUE(clientThreads().empty());
    EXPECT_TRUE(waitUntil([&] { return room.openConnectionCount() == 0; }, 5000));

    host.loginWindow->onLoginSuccess(info);
    EXPECT_EQ(host.liveMainWindow, main) << "one window for the whole run";
    EXPECT_TRUE(main->isVisible());
    ASSERT_TRUE(waitUntil([&] { return room.countFrames(ChatCmdLogin) == 2; }, 15000));
    EXPECT_EQ(requestCount(server, kRoomCheckPath), 2);
    EXPECT_EQ(room.connectionCount(), 2);
    const auto second = clientThreads();
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(*second.begin(), firstThread);

    main->loginOutTriggered();
    EXPECT_TRUE(waitUntil([] { return manager()->inFlightCount() == 0; }, 15000));
}

// The avatar's menu holds one entry, "退出登录": a click on it signs the host out for real.
TEST_F(StudioRoom, AvatarMenuEntrySignsOut)
{
    window.reset(); // the program's own window comes with the first sign-in
    server.setReply("site/time", 200, envelope(200, QJsonObject{{"time", 0}}));
    AppHost host;
    LoginUserInfo info;
    info.userId = "2002";
    info.programId = "1001";
    info.sessionId = "s-1";
    info.avatar = UserInfo::getInstance()->avatar;
    // Signed in from the sign-in window that the update check brought up.
    ASSERT_TRUE(waitUntil([&] { return host.loginWindow->isVisible(); }, 15000));
    host.loginWindow->onLoginSuccess(info);
    LiveMainWindow* main = host.liveMainWindow;
    ASSERT_NE(main, nullptr);
    ASSERT_TRUE(waitUntil([&] { return room.countFrames(ChatCmdLogin) == 1; }, 15000));
    ASSERT_FALSE(host.loginWindow->isVisible());

    // The menu runs its own loop: the host's click comes from a timer while it is open.
    QString seen;
    QElapsedTimer waited;
    waited.start();
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (!menu) {
            if (waited.elapsed() > 10000)
                poll.stop(); // no menu: the check below fails
            return;
        }
        poll.stop();
        QLabel* entry = menu->findChild<QLabel*>();
        if (!entry) {
            seen = "a menu without a label";
            menu->close();
            return;
        }
        seen = entry->text();
        const QPoint centre = entry->rect().center();
        QTest::mouseMove(entry, centre);
        QTest::mousePress(entry, Qt::LeftButton, Qt::NoModifier, centre);
        QTest::mouseRelease(entry, Qt::LeftButton, Qt::NoModifier, centre);
        if (menu->isVisible()) { // the click did nothing: close the menu so the test goes on
            seen += " (menu still open after the click)";
            menu->close();
        }
    });
    poll.start(20);
    main->findChild<QPushButton*>(QStringLiteral("avatarBtn"))
        ->click(); // returns when the menu has closed
    poll.stop();
    EXPECT_EQ(seen, QStringLiteral("退出登录"));
    EXPECT_FALSE(main->isVisible());
    EXPECT_TRUE(host.loginWindow->isVisible());
    EXPECT_TRUE(clientThreads().empty());
    EXPECT_TRUE(waitUntil([&] { return room.openConnectionCount() == 0; }, 5000));
    EXPECT_TRUE(waitUntil([] { return manager()->inFlightCount() == 0; }, 15000));
}

TEST_F(StudioRoom, RoomServerFailuresReplaceTheClientWithoutFreezingTheWindow)
{
    room.setReplyHeartbeats(true);
    showAndConnect();
    Responsiveness ui;

    // Dropped: the client comes back by itself after its pause.
    room.drop();
    ASSERT_TRUE(waitUntil([&] { return room.countFrames(ChatCmdLogin) == 2; }, 10000));
    advance(20);
    EXPECT_EQ(logHits("chatClient failedTimes="), 0) << "replies flow again";

    // Garbage: a header announcing a body that never comes swallows the replies of that
    // connection only. The reconnect it leads to starts with an empty buffer and a fresh parser,
    // so replies flow again and the client is not replaced.
    const int logins = room.countFrames(ChatCmdLogin);
    ASSERT_TRUE(room.send(ChatRoomServer::header(2001, 1 << 20) + "garbage"));
    for (int i = 0; i < 50 && room.countFrames(ChatCmdLogin) == logins; ++i)
        advance(2);
    ASSERT_EQ(room.countFrames(ChatCmdLogin), logins + 1);
    advance(40);
    EXPECT_EQ(logHits("chatClient failedTimes="), 0) << "replies flow on the new connection";

    // No heartbeat answered for a minute: replaced.
    room.setReplyHeartbeats(false);
    advance(60);
    EXPECT_EQ(logHits("chatClient failedTimes=1"), 1);

    // Never more than one client, and the interface thread never stalled.
    EXPECT_EQ(clientThreads().size(), 1u);
    EXPECT_LT(ui.longestGapMs(), 1000);
}
