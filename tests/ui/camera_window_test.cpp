// The camera window over the real vxmedia, first on a machine without a camera: the "camera"
// source is created, the boxes show "未选择" and nothing else, mirroring flips the scene item's
// scale, and every road of closing clears the main window's pointer. Then with vxmedia given the
// generated test camera (testcamera/): the camera list, the resolutions a choice applies, and the
// saved resolution of a configured camera.
#include "MediaWindowFixture.h"

#include "CameraSettingWindow.h"
#include "ObsCoreWrapper.h"

#include <vxmedia.h>

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QPushButton>
#include <QTest>
#include <QWindow>

#include "JsonHelper.h"

#include <functional>

using namespace vxtest;

namespace {

// Drives the real camera window against the fixture's host and reads back what vxmedia holds for
// the "camera" source. The tests act on the window's own widgets and then look at the library's
// settings and scale or at the host's fields, so they see effects that have left the window.
class CameraWindowTest : public MediaWindowFixture
{
protected:
    // Plays the part of the main window's opening code: host.window is set before the window
    // shows, and the closing tests later expect that pointer to be null. The window deletes itself
    // after closing, so the returned raw pointer must not be used once close() and settle() have
    // run.
    CameraSettingWindow* open()
    {
        auto* w = new CameraSettingWindow(&host);
        host.window = w;
        w->show();
        return w;
    }

    // A failed query marks the test as failed but lets it run on, because a function that returns
    // a value cannot use ASSERT. It then compares as the initial {0, 0}.
    static std::pair<float, float> scale()
    {
        float x = 0, y = 0;
        EXPECT_TRUE(core_get_source_scale("camera", &x, &y));
        return {x, y};
    }
};

} // namespace

TEST_F(CameraWindowTest, WithoutACameraTheBoxesOfferNothingAndNothingBreaks)
{
    // Without this precondition, a source that already existed would make the creation check below
    // pass by itself.
    ASSERT_FALSE(hasCameraSource());
    CameraSettingWindow* w = open();
    EXPECT_TRUE(hasCameraSource()) << "the window creates the camera source";
    EXPECT_TRUE(logged("create dshow_input ret=0"));
    EXPECT_TRUE(logged("getCameraList empty"));

    ASSERT_EQ(w->cameraCombox->count(), 1);
    EXPECT_EQ(w->cameraCombox->itemText(0), "未选择");
    EXPECT_TRUE(w->cameraCombox->itemData(0).toString().isEmpty());
    EXPECT_EQ(w->resolutionCombox->count(), 0);
    // isVisibleTo(w) asks whether the box itself is hidden, whatever the state of the window
    // around it.
    EXPECT_FALSE(w->doubleMirrorCheckbox->isVisibleTo(w));

    // Choosing "未选择" changes nothing.
    const std::string before = core_get_source_settings("camera");
    // The slot is called directly, so the check does not depend on the combo box emitting a signal
    // for an item it may already show.
    w->cameraBoxActived(0);
    EXPECT_EQ(std::string(core_get_source_settings("camera")), before);
    EXPECT_TRUE(host.sourceRows.isEmpty());

    // No driver dialog on this system: the press is logged by vxmedia and nothing opens.
    QTest::mouseClick(w->adjustQualityBtn, Qt::LeftButton);
    EXPECT_NE(readFile(media.log).find("no settings dialog"), std::string::npos);
    int shown = 0;
    for (QWidget* top : QApplication::topLevelWidgets())
        shown += top->isVisible() ? 1 : 0;
    // The one visible top-level widget is the camera window; a dialog opened by the press would
    // make it 2.
    EXPECT_EQ(shown, 1);
    w->close();
}

TEST_F(CameraWindowTest, ASecondWindowReusesTheCameraSource)
{
    open()->close();
    // Deletion on close is deferred, so the first window has to be let go before the second one
    // opens.
    settle();
    open();
    // The first and the last occurrence share one position when the log holds the line once; a
    // second creation would move rfind further on.
    EXPECT_EQ(log().find("create dshow_input ret=0"), log().rfind("create dshow_input ret=0"))
        << "created once";
}

TEST_F(CameraWindowTest, MirroringFlipsTheScaleSignAndIsRememberedForTheRun)
{
    CameraSettingWindow* w = open();
    // Starting from a plain 1.0 scale makes each later sign the work of the check boxes.
    ASSERT_EQ(scale(), std::make_pair(1.0f, 1.0f));

    w->leftRightTurnCheckbox->setChecked(true);
    EXPECT_EQ(scale(), std::make_pair(-1.0f, 1.0f));
    EXPECT_EQ(host.flags, 1);
    w->upDownTurnCheckbox->setChecked(true);
    EXPECT_EQ(scale(), std::make_pair(-1.0f, -1.0f));
    // Left-right is bit 1 and up-down is bit 2: both together give 3, and clearing up-down leaves
    // 1.
    EXPECT_EQ(host.flags, 3);
    w->upDownTurnCheckbox->setChecked(false);
    EXPECT_EQ(scale(), std::make_pair(-1.0f, 1.0f));
    EXPECT_EQ(host.flags, 1);
    w->close();
    settle();

    // Reopened in the same run: the box shows the choice, the scale is not negated again.
    w = open();
    EXPECT_TRUE(w->leftRightTurnCheckbox->isChecked());
    EXPECT_FALSE(w->upDownTurnCheckbox->isChecked());
    // Restoring the tick must not run the flip once more: negating -1 again would show the picture
    // unmirrored under a ticked box.
    EXPECT_EQ(scale(), std::make_pair(-1.0f, 1.0f));
    w->close();
}

TEST_F(CameraWindowTest, AMirrorFromAnEarlierRunIsKeptUntilUnchecked)
{
    ASSERT_EQ(core_create_new_source("dshow_input", "camera", 1), 0);
    // A size of 1.5 instead of 1 shows that mirroring changes the sign alone and does not reset
    // the scale.
    ASSERT_TRUE(core_set_source_scale("camera", -1.5f, 1.5f));
    host.flags = 0; // a new run
    CameraSettingWindow* w = open();
    // The box follows the host's flags, not the scale: with flags 0 it stays unticked although x
    // is already negative.
    EXPECT_FALSE(w->leftRightTurnCheckbox->isChecked());
    EXPECT_EQ(scale(), std::make_pair(-1.5f, 1.5f));
    // Ticking sets the sign to negative rather than toggling it, so -1.5 stays -1.5. Unticking
    // then makes it +1.5.
    w->leftRightTurnCheckbox->setChecked(true);
    EXPECT_EQ(scale(), std::make_pair(-1.5f, 1.5f));
    w->leftRightTurnCheckbox->setChecked(false);
    EXPECT_EQ(scale(), std::make_pair(1.5f, 1.5f));
    w->close();
}

TEST_F(CameraWindowTest, EveryRoadOfClosingClearsTheMainWindowsPointer)
{
    const struct
    {
        const char* road;
        std::function<void(CameraSettingWindow*)> close;
    } roads[] = {
        {"close button",
         [](CameraSettingWindow* w) {
             QTest::mouseClick(w->closeCameraSettingBtn, Qt::LeftButton);
         }},
        {"OK",
         [](CameraSettingWindow* w) {
             QTest::mouseClick(w->cameraSettingSureBtn, Qt::LeftButton);
         }},
        {"system close",
         [](CameraSettingWindow* w) {
             // The event goes to the native window handle, the way a close from the window system
             // arrives. The handle exists because open() has already shown the window.
             QCloseEvent event;
             QApplication::sendEvent(w->windowHandle(), &event);
         }},
    };
    for (const auto& road : roads) {
        SCOPED_TRACE(road.road);
        // QPointer turns null when the window is deleted, which is how the deletion is seen below
        // without touching freed memory.
        QPointer<CameraSettingWindow> w = open();
        road.close(w);
        // Checked before settle(): the host's pointer is cleared during the closing itself, while
        // the deletion may come later.
        EXPECT_TRUE(host.window.isNull());
        settle();
        EXPECT_TRUE(w.isNull()) << "deleted on close";
    }

    // This host lives on the heap because the test deletes it midway; open() would have used the
    // fixture's host instead.
    auto* mainWindow = new TestHost;
    QPointer<CameraSettingWindow> w = new CameraSettingWindow(mainWindow);
    w->show();
    delete mainWindow;
    settle();
    EXPECT_TRUE(w.isNull()) << "the main window going away closes it";
}

TEST_F(CameraWindowTest, WindowIsFramelessModalOnTop)
{
    CameraSettingWindow* w = open();
    EXPECT_TRUE(w->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_TRUE(w->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(w->windowModality(), Qt::ApplicationModal);
    EXPECT_TRUE(w->testAttribute(Qt::WA_DeleteOnClose));
    EXPECT_EQ(w->size(), QSize(445, 500));
    w->close();
}

namespace {

// vxmedia with the generated camera standing for "dshow_input".
class TestCameraWindow : public CameraWindowTest
{
protected:
    // The environment variable and the plugin directory are set before the base SetUp, so that
    // they are in place when vxmedia starts and looks for its camera source.
    void SetUp() override
    {
        setenv("VXMEDIA_CAMERA_SOURCE", "vx_test_camera", 1);
        media.plugins = env("VX_TEST_BIN_DIR") + "/testplugins";
        CameraWindowTest::SetUp();
    }

    // With no settings text the result stays a null value, whose members read as "" and 0, so the
    // comparison fails instead of crashing.
    static Json::Value cameraSettings()
    {
        Json::Value v;
        const char* text = core_get_source_settings("camera");
        if (text)
            JsonHelper::parse(text, v);
        return v;
    }

    static QStringList texts(const QComboBox* box)
    {
        QStringList out;
        for (int i = 0; i < box->count(); ++i)
            out << box->itemText(i);
        return out;
    }

    // Chooses an item the way the host does: the box changes and emits activated.
    static void choose(QComboBox* box, const QString& text)
    {
        const int index = box->findText(text);
        // ASSERT leaves this helper and not the calling test, which goes on with the box
        // unchanged.
        ASSERT_GE(index, 0) << text.toStdString();
        box->setCurrentIndex(index);
        // setCurrentIndex() does not emit activated, which Qt keeps for a choice by the user, so
        // it is emitted by hand.
        emit box->activated(index);
    }
};

} // namespace

TEST_F(TestCameraWindow, CamerasAreListedWithoutTheProgramsOwn)
{
    CameraSettingWindow* w = open();
    EXPECT_EQ(texts(w->cameraCombox),
              (QStringList{"未选择", "Broken Camera", "USB Camera", "YY Camera"}));
    // The item data holds the device id that ends up in video_device_id, not the name shown.
    EXPECT_EQ(w->cameraCombox->itemData(3).toString(), "/dev/vxtest-yy");
    EXPECT_EQ(w->cameraCombox->currentIndex(), 0);
    EXPECT_EQ(w->resolutionCombox->count(), 0);
    w->close();
}

TEST_F(TestCameraWindow, ChoosingACameraAppliesItsRecommendedResolution)
{
    const struct
    {
        const char* camera;
        const char* id;
        QStringList items;
        int selected;
        int resType;
        const char* resolution; // nullptr: none written
    } cases[] = {
        {"YY Camera",
         "/dev/vxtest-yy",
         {"640x360", "1280x720(推荐)", "1920x1080"},
         1,
         1,
         "1280x720"},
        {"USB Camera", "/dev/vxtest-usb", {"320x240(推荐)"}, 0, 1, "320x240"},
        {"Broken Camera", "/dev/vxtest-broken", {}, -1, 0, nullptr},
    };
    CameraSettingWindow* w = open();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.camera);
        host.sourceRows.clear();
        choose(w->cameraCombox, QString::fromUtf8(c.camera));
        // The "(推荐)" mark is part of the shown text alone: the box selects "1280x720(推荐)", but the
        // setting becomes "1280x720".
        EXPECT_EQ(texts(w->resolutionCombox), c.items);
        EXPECT_EQ(w->resolutionCombox->currentIndex(), c.selected);
        const Json::Value settings = cameraSettings();
        EXPECT_EQ(settings["video_device_id"].asString(), c.id);
        // Broken Camera comes last on purpose of this check: the camera before it set res_type to
        // 1, so a 0 here shows that the choice took it back.
        EXPECT_EQ(settings["res_type"].asInt(), c.resType);
        if (c.resolution) {
            EXPECT_EQ(settings["resolution"].asString(), c.resolution);
        }
        EXPECT_EQ(host.cameraName, QString::fromUtf8(c.camera));
        // The list was cleared before the choice, so exactly one row must have been reported for
        // this camera.
        EXPECT_EQ(host.sourceRows, QStringList{"camera/camera/1"});
    }
    EXPECT_TRUE(logged("widthResolutionList empty"));

    // A resolution chosen by hand is applied at once.
    choose(w->cameraCombox, "YY Camera");
    // This needs YY Camera chosen again just above, since Broken Camera had left the resolution
    // box empty.
    choose(w->resolutionCombox, "1920x1080");
    EXPECT_EQ(cameraSettings()["resolution"].asString(), "1920x1080");
    w->close();
}

TEST_F(TestCameraWindow, AConfiguredCameraOpensWithItsSavedResolution)
{
    const struct
    {
        const char* saved;
        // 1920x1080 is the third entry of the list, index 2. 800x600 is not offered by this
        // camera, so the box falls back to index 0 while the saved setting stays 800x600.
        int selected;
    } cases[] = {{"1920x1080", 2}, {"800x600", 0}};
    ASSERT_EQ(core_create_new_source("dshow_input", "camera", 1), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.saved);
        const std::string settings =
            std::string(R"({"video_device_id":"/dev/vxtest-yy","res_type":1,"resolution":")") +
            c.saved + "\"}";
        ASSERT_TRUE(core_set_source_settings("camera", settings.c_str(), ""));
        // Emptied so that the name checked below can come only from this opening.
        host.cameraName.clear();
        CameraSettingWindow* w = open();
        EXPECT_EQ(texts(w->cameraCombox), (QStringList{"Broken Camera", "USB Camera", "YY Camera"}))
            << "no \"未选择\" once a camera is set";
        EXPECT_EQ(w->cameraCombox->currentText(), "YY Camera");
        EXPECT_EQ(host.cameraName, "YY Camera");
        EXPECT_EQ(w->resolutionCombox->currentIndex(), c.selected);
        EXPECT_EQ(cameraSettings()["resolution"].asString(), c.saved) << "opening changes nothing";
        w->close();
        settle();
    }
}
