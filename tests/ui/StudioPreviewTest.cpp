// The studio under an X server (xcb platform): a host signs in against the scripted web API, the
// main window shows the scene in its preview, the host goes live to a local nginx ingest, stops
// and signs out. VX_TEST_PICTURES names a folder for screenshots of the window.
#include "StudioFixture.h"

#include "AppHost.h"
#include "LoginWindow.h"
#include "Picture.h"
#include "WindowGrab.h"
#include "RsaKeys.h"
#include "RtmpIngest.h"
#include "StyleSheet.h"

#include <QLineEdit>

#include <vxmedia.h>

#include <X11/Xlib.h>

#include <thread>

using namespace studiotest;
using vxtest::waitUntil;

namespace {

class Studio : public ApiFixture
{
protected:
    void SetUp() override
    {
        ApiFixture::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(QGuiApplication::platformName(), "xcb");
        loadStyleSheet(QString::fromStdString(vxtest::env("VX_RUN_DIR") + "/style.qss"));
        ASSERT_TRUE(ingest.start());
        server.setReply("site/time", 200,
                        envelope(200, QJsonObject{{"time", QDateTime::currentSecsSinceEpoch()}}));
        server.setReply("v1/common/get-url", 200, envelope(200));
        server.setReply("v1/version/client", 200, envelope(200, QJsonObject{{"updateType", "NO"}}));
        server.setReply("v1/user/anchor-login", 200,
                        envelope(200, QJsonObject{{"programId", "p-7"},
                                                  {"userId", 4242},
                                                  {"sessionId", "s-2"},
                                                  {"avatar", server.baseUrl() + "avatar.jpg"}}));
        server.setReply(
            "v1/program/get-push-stream", 200,
            envelope(200, QJsonObject{{"source", QString::fromStdString(ingest.url("k1"))}}));
        for (const char* path : {"v1/program/start-live", "v1/program/stop-live",
                                 "v1/program/save-live-time", "v1/upload/live-log"})
            server.setReply(path, 200, envelope(200));
        server.setReply("v1/pk/pk-info", 200, envelope(-1240));
        server.setReply("v1/common/public-key", 200,
                        envelope(200, QJsonObject{{"pubKey", QString::fromStdString(
                                                                 RsaKeys::shared().pubKeyText)}}));
        display = XOpenDisplay(nullptr);
        ASSERT_NE(display, nullptr);
    }
    void TearDown() override
    {
        ApiFixture::TearDown();
        host.reset();
        if (display)
            XCloseDisplay(display);
    }
    void signIn()
    {
        host = std::make_unique<AppHost>();
        ASSERT_TRUE(waitUntil([&] { return host->loginWindow->isVisible(); }, 10000));
        host->loginWindow->findChild<QLineEdit*>("mobileText")->setText("ann");
        host->loginWindow->findChild<QLineEdit*>("passwdText")->setText("pw");
        host->loginWindow->findChild<QPushButton*>("loginBtn")->click();
        ASSERT_TRUE(waitUntil(
            [&] { return host->liveMainWindow && host->liveMainWindow->isVisible(); }, 15000));
    }
    // The preview's pixels as the X server has them.
    vxtest::RgbImage preview()
    {
        QWidget* w = host->liveMainWindow->findChild<QWidget*>("previewWidget");
        return vxtest::grabWindow(display, static_cast<Window>(w->winId()));
    }
    void snapshot(const char* name)
    {
        const std::string dir = vxtest::env("VX_TEST_PICTURES");
        if (dir.empty())
            return;
        QTest::qWait(300);
        vxtest::grabWindow(display, static_cast<Window>(host->liveMainWindow->winId()))
            .savePng(dir + "/" + name + ".png");
    }

    vxtest::RtmpIngest ingest;
    Display* display = nullptr;
    std::unique_ptr<AppHost> host;
};

TEST_F(Studio, SignInPreviewGoLiveStopAndSignOut)
{
    signIn();
    LiveMainWindow* window = host->liveMainWindow;
    EXPECT_FALSE(host->loginWindow->isVisible());

    // The preview shows the scene, fitted into the 720 x 540 widget (scale 1.125, centred).
    vxtest::KnownScene scene(kWidth, kHeight);
    ASSERT_TRUE(scene.create());
    // The window made the watermark before the test's sources: bring it back on top.
    ASSERT_TRUE(core_set_source_order("watermark", 2));
    const double scale = 720.0 / kWidth;
    const int dy = (540 - static_cast<int>(kHeight * scale)) / 2;
    std::string bad = "no picture";
    for (int i = 0; i < 500 && !bad.empty(); ++i) {
        QTest::qWait(10);
        const vxtest::RgbImage img = preview();
        bad = img.width == 720 ? scene.mismatches(img, scale, 10, 0, dy) : "no picture";
    }
    EXPECT_EQ(bad, "");
    // A normal road brings up no notice.
    EXPECT_EQ(noticeLine(1), "");
    snapshot("studio-idle");

    QPushButton* live = window->findChild<QPushButton*>("liveBtn");
    live->click();
    ASSERT_TRUE(waitUntil([&] { return window->liveState() == 1; }, 15000));
    ASSERT_TRUE(waitUntil(
        [&] { return QFileInfo(QString::fromStdString(ingest.recording("k1"))).size() > 30000; },
        20000))
        << ingest.errorLog();
    QTest::qWait(1500);
    EXPECT_EQ(noticeLine(1), "");
    snapshot("studio-live");
    live->click();
    ASSERT_TRUE(waitUntil([&] { return window->liveState() == 3; }, 15000));

    // The recording shows the scene as the preview did.
    const auto frames = vxtest::decodeFrames(ingest.recording("k1"), kWidth, kHeight, 15);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(scene.mismatches(frames.back(), 1.0, 12), "");

    window->loginOutTriggered();
    EXPECT_FALSE(window->isVisible());
    EXPECT_TRUE(host->loginWindow->isVisible());

    // Signing in again shows the same window.
    host->loginWindow->findChild<QPushButton*>("loginBtn")->click();
    ASSERT_TRUE(waitUntil([&] { return window->isVisible(); }, 15000));
    EXPECT_EQ(host->liveMainWindow, window);
}

} // namespace
