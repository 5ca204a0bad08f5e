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
#include <QLabel>
#include <QListWidget>
#include <QSlider>
#include <QPushButton>
#include <QTest>
#include <QWindow>

#include <functional>

using namespace vxtest;

namespace {

// Runs the real LiveMainWindow in place of the fixture's host, so the pointers, flags and live
// state checked here are the ones the program itself keeps. Buttons are found by object name, as a
// user would reach them, and the windows they open are read back through the main window's
// accessors.
class MainWindowWindowsTest : public MediaWindowFixture
{
protected:
    // Keeps the fixture from starting vxmedia itself; the main window is created right after, and
    // the tests use the library as it stands then.
    bool startMedia() const override { return false; }

    void SetUp() override
    {
        MediaWindowFixture::SetUp();
        // A fatal failure in the base SetUp returns from that function alone, so it has to be
        // asked for here before a main window is built on a broken setup.
        if (HasFatalFailure())
            return;
        main = new LiveMainWindow(nullptr);
        main->show();
    }
    void TearDown() override
    {
        // A test may have deleted the main window already; the QPointer is then null and the
        // delete does nothing. The window goes before the fixture's own TearDown takes away what
        // it uses.
        delete main.data();
        settle();
        MediaWindowFixture::TearDown();
    }

    // click() triggers the button directly and not through window input, which an open
    // application-modal window would block for the main window. That is why a second press works
    // while a settings or camera window is open. A missing button ends this helper, not the test.
    void press(const char* button)
    {
        auto* b = main->findChild<QPushButton*>(QLatin1String(button));
        ASSERT_NE(b, nullptr) << button;
        b->click();
    }

    // Needs a window that has been shown, since windowHandle() is null before that. It settles
    // before returning, so callers can check at once that the window is deleted.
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
    // Comparing with the first window's address shows that the second press neither replaced it
    // nor added another.
    EXPECT_EQ(main->settingWindow(), first.data()) << "one at a time";

    systemClose(first);
    EXPECT_TRUE(first.isNull());
    EXPECT_EQ(main->settingWindow(), nullptr);

    press("openSettingBtn");
    ASSERT_NE(main->settingWindow(), nullptr);
    EXPECT_TRUE(main->settingWindow()->resolutionCombox->isEnabled()) << "idle: editable";
    // Cancel is a second kind of closing after the system close above; both must leave the main
    // window's pointer null.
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
    // The flags live in the main window, which is why they outlast the camera window deleted
    // below.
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
    // The sign alone tells that the picture is still mirrored; its size does not matter here.
    EXPECT_LT(x, 0.0f);
}

// The camera row's edit button opens the camera window as the camera button does: the same one
// while it is open, a new one after it closed.
TEST_F(MainWindowWindowsTest, CameraRowEditButtonOpensTheCameraWindow)
{
    // The row is added directly, so the test needs no camera to be chosen first.
    main->addSourceToList("camera", "camera", 1);
    auto* list = main->findChild<QListWidget*>(QStringLiteral("sourcesListWidget"));
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->count(), 1);
    QWidget* row = list->itemWidget(list->item(0));
    ASSERT_NE(row, nullptr);
    auto* edit = row->findChild<QPushButton*>(QStringLiteral("editSourceBtn"));
    ASSERT_NE(edit, nullptr);

    // Adding the row must not open anything, otherwise the click below would prove nothing.
    ASSERT_EQ(main->cameraSettingWindow(), nullptr);
    QTest::mouseClick(edit, Qt::LeftButton);
    QPointer<CameraSettingWindow> first = main->cameraSettingWindow();
    ASSERT_FALSE(first.isNull());
    EXPECT_TRUE(first->isVisible());
    QTest::mouseClick(edit, Qt::LeftButton);
    EXPECT_EQ(main->cameraSettingWindow(), first.data()) << "one at a time";
    press("cameraSrcBtn");
    EXPECT_EQ(main->cameraSettingWindow(), first.data()) << "the camera button's own window";

    systemClose(first);
    EXPECT_TRUE(first.isNull());
    QTest::mouseClick(edit, Qt::LeftButton);
    ASSERT_NE(main->cameraSettingWindow(), nullptr);
    EXPECT_TRUE(main->cameraSettingWindow()->isVisible());
}

// The microphone's mute button toggles by the microphone's own volume: mute takes it to 0, the
// next press brings it back at 80, also when the slider had taken it to 0. The button shows which.
TEST_F(MainWindowWindowsTest, MicrophoneMuteButtonToggles)
{
    const char* mic = "audio_input_capture";
    // The scene's microphone, which the media library makes itself at start.
    ASSERT_TRUE(core_source_exist(mic)) << "the media library made no microphone";
    auto* slider = main->findChild<QSlider*>(QStringLiteral("inputAudioSlider"));
    auto* label = main->findChild<QLabel*>(QStringLiteral("inputVolumeLabel"));
    auto* mute = main->findChild<QPushButton*>(QStringLiteral("audioInputBtn"));
    ASSERT_TRUE(slider && label && mute);
    // The look is judged by the icon named in the style sheet. "inputAudio.png" is not contained
    // in "inputAudioMute.png", so the two icons cannot be mistaken for each other.
    auto muted = [&] { return mute->styleSheet().contains(QStringLiteral("inputAudioMute.png")); };

    // 50 differs from the 80 that un-muting sets, so the steps show that the old volume is not
    // what comes back.
    slider->setValue(50);
    ASSERT_FLOAT_EQ(core_get_source_volume(mic), 0.5f);

    // The steps run in order on one window, each starting from the state the last one left. After
    // "unmute again" the volume is 0.8; the slider then takes it to 0, and the next press counts
    // as an un-mute and gives 0.8 and 80, just as it does after a press of mute.
    struct Step
    {
        const char* what;
        std::function<void()> act;
        float volume;
        int shown;
        bool mutedLook;
    } steps[] = {
        {"mute", [&] { QTest::mouseClick(mute, Qt::LeftButton); }, 0.0f, 0, true},
        {"unmute", [&] { QTest::mouseClick(mute, Qt::LeftButton); }, 0.8f, 80, false},
        {"mute again", [&] { QTest::mouseClick(mute, Qt::LeftButton); }, 0.0f, 0, true},
        {"unmute again", [&] { QTest::mouseClick(mute, Qt::LeftButton); }, 0.8f, 80, false},
        {"slider to 0", [&] { slider->setValue(0); }, 0.0f, 0, true},
        {"unmute from the slider's 0", [&] { QTest::mouseClick(mute, Qt::LeftButton); }, 0.8f, 80,
         false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.act();
        EXPECT_FLOAT_EQ(core_get_source_volume(mic), step.volume);
        EXPECT_EQ(slider->value(), step.shown);
        EXPECT_EQ(label->text(), QString::number(step.shown));
        EXPECT_EQ(muted(), step.mutedLook) << mute->styleSheet().toStdString();
        if (!step.mutedLook) {
            EXPECT_TRUE(mute->styleSheet().contains(QStringLiteral("inputAudio.png")));
        }
    }
}

TEST_F(MainWindowWindowsTest, WhileTheLiveRoadRunsTheVideoAndMicrophoneBoxesAreGreyedOut)
{
    press("liveBtn"); // requesting the stream address (from a closed loopback port)
    // The state counts as living from the press on, before any stream address has arrived.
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
    // The settings window opens although the camera window is modal, because press() does not go
    // through window input. Both are then open when the main window is deleted.
    press("openSettingBtn");
    settings = main->settingWindow();
    ASSERT_FALSE(settings.isNull());
    ASSERT_FALSE(camera.isNull());
    // Deleted here and not in TearDown, which later finds the QPointer null.
    delete main.data();
    settle();
    EXPECT_TRUE(settings.isNull());
    EXPECT_TRUE(camera.isNull());
}
