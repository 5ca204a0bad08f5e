/*
 * Lets the host pick a camera, a capture size and flips, and applies them at once to the source
 * "camera". The constructor builds the widgets, connects them, creates the source if it is
 * missing, and only then fills the boxes and restores the flips. fillCameraList and
 * cameraBoxActived both end in fillResolutionList, the first to show the saved size, the second to
 * get a size for the new device. The camera name and flip flags are handed to the StudioHost,
 * whose pointer can be null and is tested before use.
 */
#include "CameraSettingWindow.h"

#include "BleLog.h"
#include "CameraResolutions.h"
#include "JsonHelper.h"
#include "ObsCoreWrapper.h"
#include "StudioHost.h"

#include <vxmedia.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDebug>
#include <QIcon>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>

#include <vector>

namespace {

// The program's own virtual camera is never offered as the camera.
const char* const kOwnVirtualCamera = "VX直播伴侣";

} // namespace

CameraSettingWindow::CameraSettingWindow(StudioHost* mainWindow, QWidget* parent)
    : QMainWindow(parent), mainWindow(mainWindow)
{
    // Has to come first: the connections below use the widgets it creates.
    setupUi();
    setWindowIcon(QIcon(QStringLiteral("./images/logo.png")));
    setWindowTitle(QStringLiteral("VX直播伴侣"));
    setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowStaysOnTopHint);
    // close() therefore frees the window, so it must be created with new, and pointers to it are
    // dead afterwards.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowModality(Qt::ApplicationModal);

    // A main window that goes away first takes this window with it.
    if (auto* hostObject = dynamic_cast<QObject*>(mainWindow))
        connect(hostObject, &QObject::destroyed, this, [this] {
            // Cleared before closing, because closeEvent would otherwise call studioWindowClosed
            // on a host that is already being destroyed.
            this->mainWindow = nullptr;
            close();
        });

    for (QPushButton* b : {cameraSettingSureBtn, adjustQualityBtn, closeCameraSettingBtn})
        b->setCursor(Qt::PointingHandCursor);

    connect(closeCameraSettingBtn, &QPushButton::clicked, this, &CameraSettingWindow::close);
    // activated is sent for the user's picks only, so filling the boxes or setting their index in
    // code does not run these handlers.
    connect(cameraCombox, QOverload<int>::of(&QComboBox::activated), this,
            &CameraSettingWindow::cameraBoxActived);
    connect(resolutionCombox, QOverload<int>::of(&QComboBox::activated), this,
            &CameraSettingWindow::resolutionBoxActived);
    connect(cameraSettingSureBtn, &QPushButton::clicked, this,
            &CameraSettingWindow::sureBtnClicked);
    // vxmedia opens the camera driver's own settings dialog where one exists.
    connect(adjustQualityBtn, &QPushButton::clicked, this,
            [] { core_obs_button_clicked("camera", "video_config", ""); });

    // The code below addresses the source by the name "camera", so it is created before the lists
    // and settings are read.
    if (!hasCameraSource()) {
        const int ret = core_create_new_source("dshow_input", "camera", 1);
        LOG_INFO("create dshow_input ret=%d", ret);
    }

    // The kinds are bits, so they combine in one number: left-right and up-down together are 3.
    // Connected before the flags are restored, so that restoring runs the handlers too.
    connectFlip(leftRightTurnCheckbox, 1);
    connectFlip(upDownTurnCheckbox, 2);
    connectFlip(doubleMirrorCheckbox, 4);

    DeviceMap cameras;
    getCameraList(cameras);
    fillCameraList(cameras);

    doubleMirrorCheckbox->hide();

    // The choices of this run; checking a box runs its action like a click, which leaves a scale
    // that already has the wanted sign alone.
    const int flags = mainWindow ? mainWindow->cameraFlipFlags() : 0;
    // With flags 3 the first two boxes get checked. A bit that is 0 triggers nothing, so a scale
    // that is already negative without its flag is not turned back here.
    if (flags & 1)
        leftRightTurnCheckbox->setChecked(true);
    if (flags & 2)
        upDownTurnCheckbox->setChecked(true);
    if (flags & 4)
        doubleMirrorCheckbox->setChecked(true);
}

CameraSettingWindow::~CameraSettingWindow() = default;

void CameraSettingWindow::connectFlip(QCheckBox* box, int kind)
{
    connect(box, &QCheckBox::stateChanged, this, [this, box, kind] {
        // The flip is applied even without a host; only remembering it needs one.
        applyFlip(kind);
        if (!mainWindow)
            return;
        int flags = mainWindow->cameraFlipFlags();
        // Flags 3 with kind 2 unchecked become 3 & ~2 = 1; the other bits stay as they were.
        flags = box->isChecked() ? (flags | kind) : (flags & ~kind);
        mainWindow->setCameraFlipFlags(flags);
    });
}

// Rebuilds the camera box, selects the device in use and loads its sizes. It only shows the state
// and sends nothing to the source.
void CameraSettingWindow::fillCameraList(const std::map<std::string, std::string>& cameras)
{
    const std::string current = getCameraDeviceId();
    cameraCombox->clear();
    resolutionCombox->clear();
    int next = 0;
    int selected = 0;
    if (current.empty()) {
        // The placeholder takes row 0, so the cameras start at row 1. Its empty id is how this
        // method and cameraBoxActived tell it from a camera.
        cameraCombox->insertItem(0, QStringLiteral("未选择"), QString());
        next = 1;
    }
    for (const auto& camera : cameras) {
        // Matches anywhere in the name. The skip comes before next is raised, so the rows stay
        // without gaps.
        if (camera.first.find(kOwnVirtualCamera) != std::string::npos)
            continue;
        const QString name = QString::fromStdString(camera.first);
        if (camera.second == current) {
            if (mainWindow)
                mainWindow->setCameraName(name);
            // next is the row this camera is about to get. If the device in use is not listed,
            // selected stays 0.
            selected = next;
        }
        cameraCombox->insertItem(next, name, QString::fromStdString(camera.second));
        ++next;
    }
    cameraCombox->setCurrentIndex(selected);

    const QString id = cameraCombox->currentData().toString();
    // Covers the placeholder as well as a box without any row, whose data is also empty.
    if (id.isEmpty())
        return;
    Json::Value settings;
    getSourceSettings("camera", settings);
    std::string saved;
    JsonHelper::getString(settings, "resolution", saved);
    // false says the device is the same as before, so the saved size can be shown. The returned
    // size is not needed, since nothing is applied.
    fillResolutionList(cameraCombox->currentText().toStdString(), saved, false);
}

// Order matters here: the source gets the new device first, then the sizes are listed and one is
// applied, and the state is saved last.
void CameraSettingWindow::cameraBoxActived(int index)
{
    const QString id = cameraCombox->itemData(index).toString();
    if (id.isEmpty())
        return;
    const QString name = cameraCombox->currentText();
    if (mainWindow)
        mainWindow->setCameraName(name);

    Json::Value settings;
    getSourceSettings("camera", settings);
    // Members can only be set on an object, whatever was read. The existing settings are kept, and
    // just the three members below change.
    if (!settings.isObject())
        settings = Json::Value(Json::objectValue);
    settings["video_device_id"] = id.toStdString();
    settings["res_type"] = 0;
    settings["frame_interval"] = -1;
    const std::string text = JsonHelper::toString(settings);
    core_set_source_settings("camera", text.c_str(), "");
    core_sceneitem_set_info("camera", 3);

    // getCameraResolutions is given no device, so the source must already be on the new one. The
    // empty saved size and true ask for a choice suited to a changed device.
    const std::string resolution = fillResolutionList(name.toStdString(), "", true);
    // Without a size to apply, the source's resolution and crop are left as they are.
    if (!resolution.empty()) {
        setSourceResolution("camera", resolution);
        int width = 0, height = 0;
        CameraResolutions::parse(resolution, width, height);
        setCameraCropPos(width, height);
    }
    setWaterMarkPos();
    save_all();
    if (mainWindow)
        mainWindow->addSourceToList("camera", "camera", 1);
    qDebug() << "deviceId=" << id << ",setting=" << QString::fromStdString(text) << " addCamera";
}

void CameraSettingWindow::resolutionBoxActived(int index)
{
    // The data holds the plain size such as "1280x720"; the shown text comes from itemText and may
    // differ.
    const std::string resolution = resolutionCombox->itemData(index).toString().toStdString();
    setSourceResolution("camera", resolution);
    // The crop depends on the capture size, so it is set again after the source has the new one.
    int width = 0, height = 0;
    CameraResolutions::parse(resolution, width, height);
    setCameraCropPos(width, height);
}

void CameraSettingWindow::sureBtnClicked()
{
    close();
}

// Refills the size box and returns the size to apply. Applying it is left to the caller:
// cameraBoxActived does so, fillCameraList ignores it.
std::string CameraSettingWindow::fillResolutionList(const std::string& cameraName,
                                                    const std::string& saved, bool deviceChanged)
{
    resolutionCombox->clear();
    DeviceMap supportedMap;
    getCameraResolutions(supportedMap);
    std::vector<std::string> supported;
    // The sizes are the keys of the map; the values are not used.
    for (const auto& entry : supportedMap)
        supported.push_back(entry.first);
    if (supported.empty())
        LOG_ERROR("widthResolutionList empty");

    const CameraResolutions::Items items =
        CameraResolutions::fill(cameraName, supported, saved, deviceChanged);
    qDebug() << "getCameraResSortList finished,recommendRes="
             << QString::fromStdString(items.recommended);
    for (int i = 0; i < static_cast<int>(items.names.size()); ++i)
        resolutionCombox->insertItem(
            i,
            QString::fromStdString(CameraResolutions::itemText(items.names[i], items.recommended)),
            QString::fromStdString(items.names[i]));
    // Does not send activated, so selecting a row here does not set the source's size.
    resolutionCombox->setCurrentIndex(items.selected);
    return items.result;
}

void CameraSettingWindow::applyFlip(int kind)
{
    // Starting at 0 is harmless: a scale of 0 passes neither sign test below. The region read
    // further down is only logged.
    float xScale = 0, yScale = 0;
    core_get_source_scale("camera", &xScale, &yScale);
    qDebug() << "xscale=" << xScale << ",yscale=" << yScale;
    float x = 0, y = 0, width = 0, height = 0;
    core_get_source_region("camera", &x, &y, &width, &height);
    qDebug() << "sourcex=" << x << ",sourceY=" << y << ",width=" << width << ",height=" << height;

    // A checked box means a negative scale on its axis; a scale of 0 is left alone.
    if (kind == 1) {
        const bool checked = leftRightTurnCheckbox->isChecked();
        // 0.5 with the box checked becomes -0.5; a second run finds -0.5 and changes nothing. The
        // other axis is passed back unchanged. Kind 4 has no branch, so it changes no scale.
        if ((xScale > 0 && checked) || (xScale < 0 && !checked))
            core_set_source_scale("camera", -xScale, yScale);
    } else if (kind == 2) {
        const bool checked = upDownTurnCheckbox->isChecked();
        if ((yScale > 0 && checked) || (yScale < 0 && !checked))
            core_set_source_scale("camera", xScale, -yScale);
    }
}

void CameraSettingWindow::closeEvent(QCloseEvent* event)
{
    // The host is told while this window is still whole; deletion follows after the close is
    // accepted.
    if (mainWindow)
        mainWindow->studioWindowClosed(this);
    QMainWindow::closeEvent(event);
}

void CameraSettingWindow::mousePressEvent(QMouseEvent* event)
{
    // The window has no title bar to grab, so the three mouse handlers let drag move it.
    drag.onMousePress(this, geometry(), event);
}

void CameraSettingWindow::mouseReleaseEvent(QMouseEvent* event)
{
    drag.onMouseRelease(event);
}

void CameraSettingWindow::mouseMoveEvent(QMouseEvent* event)
{
    drag.onMouseMove(this, event);
}

void CameraSettingWindow::setupUi()
{
    setObjectName(QStringLiteral("cameraSettingWindow"));
    resize(445, 500);
    setFixedSize(445, 500);

    auto place = [](QWidget* w, const char* name, int x, int y, int width, int height) {
        w->setObjectName(QLatin1String(name));
        w->setGeometry(x, y, width, height);
    };

    // Positions count from the parent: the title and close button sit inside this strip, the rest
    // directly in the window. The close button ends at 419 + 15 = 434, 11 short of the edge. The
    // parents also delete these widgets.
    cameraSettingHeadWidget = new QWidget(this);
    place(cameraSettingHeadWidget, "cameraSettingHeadWidget", 0, 0, 445, 39);
    cameraSettingHeadLabel = new QLabel(QStringLiteral("摄像头选择"), cameraSettingHeadWidget);
    place(cameraSettingHeadLabel, "cameraSettingHeadLabel", 14, 11, 95, 19);
    closeCameraSettingBtn = new QPushButton(cameraSettingHeadWidget);
    place(closeCameraSettingBtn, "closeCameraSettingBtn", 419, 11, 15, 15);

    cameraSelectLabel = new QLabel(QStringLiteral("摄像头"), this);
    place(cameraSelectLabel, "cameraSelectLabel", 24, 62, 48, 15);
    cameraCombox = new QComboBox(this);
    place(cameraCombox, "cameraCombox", 84, 50, 241, 36);
    resolutionSelectLabel = new QLabel(QStringLiteral("分辨率"), this);
    place(resolutionSelectLabel, "resolutionSelectLabel", 24, 104, 48, 15);
    resolutionCombox = new QComboBox(this);
    place(resolutionCombox, "resolutionCombox", 84, 91, 241, 36);
    adjustQualityBtn = new QPushButton(QStringLiteral("调整画质"), this);
    place(adjustQualityBtn, "adjustQualityBtn", 336, 54, 85, 31);
    lensSettingLabel = new QLabel(QStringLiteral("镜头设置"), this);
    place(lensSettingLabel, "lensSettingLabel", 24, 160, 64, 15);
    leftRightTurnCheckbox = new QCheckBox(QStringLiteral("左右翻转"), this);
    place(leftRightTurnCheckbox, "leftRightTurnCheckbox", 24, 190, 105, 22);
    upDownTurnCheckbox = new QCheckBox(QStringLiteral("上下翻转"), this);
    place(upDownTurnCheckbox, "upDownTurnCheckbox", 151, 190, 105, 22);
    doubleMirrorCheckbox = new QCheckBox(QStringLiteral("双面镜"), this);
    place(doubleMirrorCheckbox, "doubleMirrorCheckbox", 278, 190, 105, 22);
    cameraSettingSureBtn = new QPushButton(QStringLiteral("确定"), this);
    place(cameraSettingSureBtn, "cameraSettingSureBtn", 162, 390, 112, 34);
}
