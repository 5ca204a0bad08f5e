// Shared set-up of the studio's room tests: the scripted web API on 127.0.0.1, the local
// room-message server speaking real frames, a hand-driven clock for the room part, a signed-in
// host and the main window over the real vxmedia (with the co-host plug-in of the run folder).
#pragma once

#include "ChatClient.h"
#include "ChatFrameHeader.h"
#include "ChatRoomServer.h"
#include "ChatTestSupport.h"
#include "MediaFixture.h"
#include "RsaKeys.h"
#include "RtmpIngest.h"
#include "StudioSession.h"

#include "AppConfig.h"
#include "AppSettings.h"
#include "BleLog.h"
#include "HttpManager.h"
#include "LiveMainWindow.h"
#include "NoticeWindow.h"
#include "ObsCoreWrapper.h"
#include "PathManager.h"
#include "RoomPlan.h"
#include "ServerClock.h"
#include "Singleton.h"
#include "TestHttpsServer.h"
#include "TestSettings.h"
#include "UserInfo.h"

#include <QDesktopServices>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QObject>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>

#include <gtest/gtest.h>

#include <vxmedia.h>

#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <memory>
#include <set>
#include <string>

namespace roomtest {

// The output size of the test scene (plugin_config/basic.json of the working folder).
constexpr int kWidth = 640;
constexpr int kHeight = 360;
// The co-host plug-in's engine key (settings.ini rtcAppId).
inline const char* kRtcAppId = "0123456789abcdef0123456789abcdef";
// The co-host plug-in's channel server: the Janus of tests/rtcengine's environment when the
// test program has one (it sets VXTEST_RTC_SERVER_URL), else none.
inline QString rtcServerUrl()
{
    const char* url = getenv("VXTEST_RTC_SERVER_URL");
    return QString::fromUtf8(url ? url : "");
}

inline const char* kPublicKeyPath = "v1/common/public-key";
inline const char* kRoomCheckPath = "v1/room/check-enter-room";
inline const char* kPkInfoPath = "v1/pk/pk-info";

using studiotest::manager;
using studiotest::noticeLine;
using studiotest::RsaKeys;
using studiotest::signInHost;
using vxtest::waitUntil;

// {"code":code,"msg":"","data":data} as the web API sends it.
inline QByteArray envelope(int code, const QJsonObject& data = {})
{
    QJsonObject o{{"code", code}, {"msg", QString()}};
    if (!data.isEmpty())
        o.insert("data", data);
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

inline QByteArray roomServerReply(const ChatRoomServer& room)
{
    return envelope(
        200, QJsonObject{{"roomServerList", QJsonArray{QJsonObject{{"serverDomain", "127.0.0.1"},
                                                                   {"dataPort", room.port()}}}}});
}

inline QByteArray pkInfoReply(int code, const QString& launchUserId, const QString& pkUserId)
{
    return envelope(code, QJsonObject{{"launchUserInfo", QJsonObject{{"userId", launchUserId}}},
                                      {"pkUserInfo", QJsonObject{{"userId", pkUserId}}}});
}

// Where this test's part of our log and of the media library's log begins.
inline size_t& logStart()
{
    static size_t start = 0;
    return start;
}
inline size_t& obsLogStart()
{
    static size_t start = 0;
    return start;
}
inline std::string logPath()
{
    return gLogger->getLogFilePath().toStdString();
}

// How often text occurs in a file from byte `from` on.
inline int countIn(const std::string& path, const std::string& text, size_t from)
{
    const std::string all = vxtest::readFile(path);
    int n = 0;
    for (size_t p = all.find(text, from); p != std::string::npos; p = all.find(text, p + 1))
        ++n;
    return n;
}
// In this test's lines of our log and of the media library's log.
inline int logHits(const std::string& text)
{
    return countIn(logPath(), text, logStart());
}
inline int obsLogHits(const std::string& text)
{
    return countIn(PathManager::getObsLogFilePath(), text, obsLogStart());
}

// The ids of this process's threads now.
inline std::set<std::string> threadIds()
{
    std::set<std::string> ids;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                ids.insert(e->d_name);
        closedir(d);
    }
    return ids;
}

// A thread's name, or "" once it has ended. A thread may end between the listing and the read,
// and the read then fails (ESRCH), which an ifstream reports by throwing.
inline std::string threadName(const std::string& id)
{
    const int fd = ::open(("/proc/self/task/" + id + "/comm").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    char name[64];
    const ssize_t n = ::read(fd, name, sizeof name);
    ::close(fd);
    return n > 0 ? std::string(name, static_cast<size_t>(n)) : std::string();
}

// The receive threads of the room-message clients alive now.
inline std::set<std::string> clientThreads()
{
    std::set<std::string> ids;
    for (const std::string& id : threadIds())
        if (threadName(id) == std::string(ChatClient::kReceiveThreadName) + "\n")
            ids.insert(id);
    return ids;
}

// Catches what the program hands to the system's web browser.
class UrlCatcher : public QObject
{
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    void openUrl(const QUrl& url) { urls << url; }
};

// The web API scripted, the room server listening, settings written, the host signed in and the
// main window built (vxmedia started) over a scene with a camera.
class RoomFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        logStart() = vxtest::readFile(logPath()).size();
        obsLogStart() = vxtest::readFile(PathManager::getObsLogFilePath()).size();
        ASSERT_TRUE(server.start()) << server.error().toStdString();
        ASSERT_TRUE(dir.isValid());
        ASSERT_FALSE(vxtest::writeApiSettings(dir.path(), server,
                                              {{"siteBaseUrl", "https://site.test/"},
                                               {"rtcAppId", kRtcAppId},
                                               {"rtcServerUrl", rtcServerUrl()}})
                         .isEmpty());
        AppSettings::reload();
        signInHost(server);
        AppConfig::getInstance()->pubKey.clear();
        AppConfig::getInstance()->enterRoomUrl = "https://site.test/auth/enter-room";
        serverTimeOffset = 0;
        server.setReply(kPublicKeyPath, 200,
                        envelope(200, QJsonObject{{"pubKey", QString::fromStdString(
                                                                 RsaKeys::shared().pubKeyText)}}));
        server.setReply(kRoomCheckPath, 200, roomServerReply(room));
        server.setReply(kPkInfoPath, 200, envelope(-1240));

        // Room time starts now and moves only when a test moves it; a second of a pause lasts
        // 10 ms.
        clock = std::make_shared<TestChatClock>(static_cast<int64_t>(time(nullptr)));
        RoomPlan::setClock(clock);
        QDesktopServices::setUrlHandler(QStringLiteral("https"), &browser, "openUrl");

        window = std::make_unique<LiveMainWindow>(nullptr);
        if (!core_source_exist("camera")) {
            ASSERT_EQ(core_create_new_source("color_source", "camera", 1), 0);
        }
        core_set_source_settings("camera", "{\"width\":640,\"height\":360,\"color\":4278255360}",
                                 "");
    }

    void TearDown() override
    {
        if (window && window->isLiving()) {
            window->stopLiveHard();
        }
        if (window && window->isVisible()) {
            window->loginOutTriggered(); // the client goes with the sign-out
        }
        EXPECT_TRUE(waitUntil([] { return manager()->inFlightCount() == 0; }, 15000));
        NoticeWindow::getInstance()->hide();
        window.reset();
        RoomPlan::setClock(nullptr);
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
        removeAgoraFilter();
    }

    // showMain, then wait until the client has logged in to the room server.
    void showAndConnect()
    {
        window->showMain();
        ASSERT_TRUE(waitUntil([&] { return room.countFrames(ChatCmdLogin) == 1; }, 15000));
        // From now on the window's timer ticks at the room clock's pace.
        window->timerTimeOut();
    }

    QPushButton* button(const char* name)
    {
        return window->findChild<QPushButton*>(QLatin1String(name));
    }

    // Goes live to a local nginx ingest through the live button and the scripted platform.
    void goLive(vxtest::RtmpIngest& ingest, const std::string& key)
    {
        ASSERT_TRUE(ingest.start());
        server.setReply(
            "v1/program/get-push-stream", 200,
            envelope(200, QJsonObject{{"source", QString::fromStdString(ingest.url(key))}}));
        for (const char* path : {"v1/program/start-live", "v1/program/stop-live",
                                 "v1/program/save-live-time", "v1/upload/live-log"})
            server.setReply(path, 200, envelope(200));
        button("liveBtn")->click();
        ASSERT_TRUE(waitUntil([&] { return window->liveState() == 1; }, 15000));
    }

    void stopLive()
    {
        button("liveBtn")->click();
        EXPECT_TRUE(waitUntil([&] { return !window->isLiving(); }, 15000));
    }

    vxtest::TestHttpsServer server;
    QTemporaryDir dir;
    ChatRoomServer room;
    std::shared_ptr<TestChatClock> clock;
    UrlCatcher browser;
    std::unique_ptr<LiveMainWindow> window;
};

} // namespace roomtest
