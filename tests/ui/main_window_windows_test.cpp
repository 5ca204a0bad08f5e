// The main window opens the settings and camera windows from its buttons: one of each at a time,
// a new one after every kind of closing, greyed settings while the live road runs, and windows
// that go away with the main window.
#include "MediaWindowFixture.h"

#include "CameraSettingWindow.h"
#include "LiveMainWindow.h"
#include "SettingWindow.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QPushButton>
#include <QTest>
#include <QWindow>

using namespace vxtest;

namespace {

class MainWindowWindowsTest : public MediaWindowFixture
{
protected:
    bool startMedia() const override { return false; }

    void SetUp() override
    {
        MediaWindowFixture::SetUp();
        if (HasFatalFailure())
            return;
        main = new LiveMainWindow(nullptr);
        main->show();
    }
    void TearDown() override
    {
        delete main.data();
        settle();
        MediaWindowFixture::TearDown();
    }

    void press(const char* button)
    {
        auto* b = main->findChild<QPushButton*>(QLatin1String(button));
        ASSERT_NE(b, nullptr) << button;
        b->click();
    }

    static void systemClose(QWidget* w)
    {
        QCloseEvent event;
        QApplication::sendEvent(w->windowHandle(), &event);
        settle();
    }

    QPointer<LiveMainWindow> main;
};

} // namespace

TEST_F(MainWindowWindowsTest, SettingsButtonOpensOneWindowAndANewOneAfterItCloses)
{
    press("openSettingBtn");
    QPointer<SettingWindow> first = main->settingWindow();
    ASSERT_FALSE(first.isNull());
    EXPECT_TRUE(first->isVisible());
    press("openSettingBtn");
    EXPECT_EQ(main->settingWindow(), first.data()) << "one at a time";

    systemClose(first);
    EXPECT_TRUE(first.isNull());
    EXPECT_EQ(main->settingWindow(), nullptr);

    press("openSettingBtn");
    ASSERT_NE(main->settingWindow(), nullptr);
    EXPECT_TRUE(main->settingWindow()->resolutionCombox->isEnabled()) << "idle: editable";
    QTest::mouseClick(main->settingWindow()->settingCancelBtn, Qt::LeftButton);
    settle();
    EXPECT_EQ(main->settingWindow(), nullptr);
}

TEST_F(MainWindowWindowsTest, CameraButtonKeepsTheMirrorChoicesAcrossOpenings)
{
    press("cameraSrcBtn");
    QPointer<CameraSettingWindow> first = main->cameraSettingWindow();
    ASSERT_FALSE(first.isNull());
    press("cameraSrcBtn");
    EXPECT_EQ(main->cameraSettingWindow(), first.data());
    first->leftRightTurnCheckbox->setChecked(true);
    EXPECT_EQ(main->cameraFlipFlags(), 1);

    QTest::mouseClick(first->cameraSettingSureBtn, Qt::LeftButton);
    settle();
    EXPECT_TRUE(first.isNull());
    EXPECT_EQ(main->cameraSettingWindow(), nullptr);

    press("cameraSrcBtn");
    ASSERT_NE(main->cameraSettingWindow(), nullptr);
    EXPECT_TRUE(main->cameraSettingWindow()->leftRightTurnCheckbox->isChecked());
    float x = 0, y = 0;
    ASSERT_TRUE(core_get_source_scale("camera", &x, &y));
    EXPECT_LT(x, 0.0f);
}

TEST_F(MainWindowWindowsTest, WhileTheLiveRoadRunsTheVideoAndMicrophoneBoxesAreGreyedOut)
{
    press("liveBtn"); // requesting the stream address (from a closed loopback port)
    ASSERT_TRUE(main->isLiving());
    press("openSettingBtn");
    SettingWindow* w = main->settingWindow();
    ASSERT_NE(w, nullptr);
    for (QComboBox* box : {w->resolutionCombox, w->fpsCombox, w->videoRateCombox,
                           w->videoEncoderCombox, w->audioInputCombox})
        EXPECT_FALSE(box->isEnabled()) << box->objectName().toStdString();
}

TEST_F(MainWindowWindowsTest, WindowsGoAwayWithTheMainWindow)
{
    press("openSettingBtn");
    QPointer<SettingWindow> settings = main->settingWindow();
    settings->close(); // only one application-modal window at a time in practice
    settle();
    press("cameraSrcBtn");
    QPointer<CameraSettingWindow> camera = main->cameraSettingWindow();
    press("openSettingBtn");
    settings = main->settingWindow();
    ASSERT_FALSE(settings.isNull());
    ASSERT_FALSE(camera.isNull());
    delete main.data();
    settle();
    EXPECT_TRUE(settings.isNull());
    EXPECT_TRUE(camera.isNull());
}
