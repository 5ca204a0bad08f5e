// The camera window over the real vxmedia on a machine without a camera: the "camera" source is
// created, the boxes show "未选择" and nothing else, mirroring flips the scene item's scale, and
// every road of closing clears the main window's pointer.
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

#include <functional>

using namespace vxtest;

namespace {

class CameraWindowTest : public MediaWindowFixture
{
protected:
    CameraSettingWindow* open()
    {
        auto* w = new CameraSettingWindow(&host);
        host.window = w;
        w->show();
        return w;
    }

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
    ASSERT_FALSE(hasCameraSource());
    CameraSettingWindow* w = open();
    EXPECT_TRUE(hasCameraSource()) << "the window creates the camera source";
    EXPECT_TRUE(logged("create dshow_input ret=0"));
    EXPECT_TRUE(logged("getCameraList empty"));

    ASSERT_EQ(w->cameraCombox->count(), 1);
    EXPECT_EQ(w->cameraCombox->itemText(0), "未选择");
    EXPECT_TRUE(w->cameraCombox->itemData(0).toString().isEmpty());
    EXPECT_EQ(w->resolutionCombox->count(), 0);
    EXPECT_FALSE(w->doubleMirrorCheckbox->isVisibleTo(w));

    // Choosing "未选择" changes nothing.
    const std::string before = core_get_source_settings("camera");
    w->cameraBoxActived(0);
    EXPECT_EQ(std::string(core_get_source_settings("camera")), before);
    EXPECT_TRUE(host.sourceRows.isEmpty());

    // No driver dialog on this system: the press is logged by vxmedia and nothing opens.
    QTest::mouseClick(w->adjustQualityBtn, Qt::LeftButton);
    EXPECT_NE(readFile(media.log).find("no settings dialog"), std::string::npos);
    int shown = 0;
    for (QWidget* top : QApplication::topLevelWidgets())
        shown += top->isVisible() ? 1 : 0;
    EXPECT_EQ(shown, 1);
    w->close();
}

TEST_F(CameraWindowTest, ASecondWindowReusesTheCameraSource)
{
    open()->close();
    settle();
    open();
    EXPECT_EQ(log().find("create dshow_input ret=0"), log().rfind("create dshow_input ret=0"))
        << "created once";
}

TEST_F(CameraWindowTest, MirroringFlipsTheScaleSignAndIsRememberedForTheRun)
{
    CameraSettingWindow* w = open();
    ASSERT_EQ(scale(), std::make_pair(1.0f, 1.0f));

    w->leftRightTurnCheckbox->setChecked(true);
    EXPECT_EQ(scale(), std::make_pair(-1.0f, 1.0f));
    EXPECT_EQ(host.flags, 1);
    w->upDownTurnCheckbox->setChecked(true);
    EXPECT_EQ(scale(), std::make_pair(-1.0f, -1.0f));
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
    EXPECT_EQ(scale(), std::make_pair(-1.0f, 1.0f));
    w->close();
}

TEST_F(CameraWindowTest, AMirrorFromAnEarlierRunIsKeptUntilUnchecked)
{
    ASSERT_EQ(core_create_new_source("dshow_input", "camera", 1), 0);
    ASSERT_TRUE(core_set_source_scale("camera", -1.5f, 1.5f));
    host.flags = 0; // a new run
    CameraSettingWindow* w = open();
    EXPECT_FALSE(w->leftRightTurnCheckbox->isChecked());
    EXPECT_EQ(scale(), std::make_pair(-1.5f, 1.5f));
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
             QCloseEvent event;
             QApplication::sendEvent(w->windowHandle(), &event);
         }},
    };
    for (const auto& road : roads) {
        SCOPED_TRACE(road.road);
        QPointer<CameraSettingWindow> w = open();
        road.close(w);
        EXPECT_TRUE(host.window.isNull());
        settle();
        EXPECT_TRUE(w.isNull()) << "deleted on close";
    }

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
