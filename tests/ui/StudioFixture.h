// Shared set-up of the studio tests: the scripted web API on 127.0.0.1, the settings that point
// the program at it, a signed-in host, and the main window over the real vxmedia.
#pragma once

#include "MediaFixture.h"
#include "StudioSession.h"

#include "ApiReplies.h"
#include "AppConfig.h"
#include "AppSettings.h"
#include "HttpManager.h"
#include "LiveMainWindow.h"
#include "NoticeWindow.h"
#include "ServerClock.h"
#include "Singleton.h"
#include "TestHttpsServer.h"
#include "TestSettings.h"
#include "UserInfo.h"

#include <QApplication>
#include <QJsonDocument>
#include <QJsonArray>
#include <QJsonObject>
#include <QTest>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

// Readable values in failure messages.
inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace studiotest {

// The output size of the test scene (plugin_config/basic.json of the working folder).
constexpr int kWidth = 640;
constexpr int kHeight = 360;

using vxtest::envelope;
using vxtest::jsonBody;

template <typename T> T* child(QObject* parent, const char* name)
{
    T* w = parent->findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
}

// The web API scripted, settings written, the host signed in.
class ApiFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.start()) << server.error().toStdString();
        ASSERT_TRUE(dir.isValid());
        ASSERT_FALSE(
            vxtest::writeApiSettings(dir.path(), server, {{"siteBaseUrl", "https://site.test/"}})
                .isEmpty());
        AppSettings::reload();
        signInHost(server);
        AppConfig::getInstance()->clientVersion = "1.0.0.1";
        serverTimeOffset = 0;
        server.setReply("v1/common/public-key", 200, envelope(-1));
        server.setReply("v1/room/check-enter-room", 200, envelope(-1));
    }

    void TearDown() override
    {
        // Every request sent has completed before its listener goes away.
        EXPECT_TRUE(vxtest::waitUntil([] { return manager()->inFlightCount() == 0; }, 15000));
        NoticeWindow::getInstance()->hide();
    }

    vxtest::TestHttpsServer server;
    QTemporaryDir dir;
};

// The above with the main window built (vxmedia started) and shown.
class WindowFixture : public ApiFixture
{
protected:
    void SetUp() override
    {
        ApiFixture::SetUp();
        if (HasFatalFailure())
            return;
        window = std::make_unique<LiveMainWindow>(nullptr);
    }
    void TearDown() override
    {
        ApiFixture::TearDown();
        window.reset();
    }

    QPushButton* liveBtn() { return child<QPushButton>(window.get(), "liveBtn"); }

    std::unique_ptr<LiveMainWindow> window;
};

} // namespace studiotest
