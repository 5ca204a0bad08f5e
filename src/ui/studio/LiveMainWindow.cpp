// Main window: set-up, the media library's start, the source list, volumes, avatar and the
// small buttons.
#include "LiveMainWindow.h"

#include "AppConfig.h"
#include "AppSettings.h"
#include "BleLog.h"
#include "HttpManager.h"
#include "JsonHelper.h"
#include "LiveTimeProcess.h"
#include "ObsCoreWrapper.h"
#include "PathManager.h"
#include "Singleton.h"
#include "SignalDefine.h"
#include "SourceItemWidget.h"
#include "StatusBar.h"
#include "UserInfo.h"

#include <QBitmap>
#include <QDebug>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QIcon>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QSlider>
#include <QUrl>
#include <QWidgetAction>

#include <vxmedia.h>

#include <ctime>

namespace {

// Source names as the media library knows them; the volume calls below address the sources by
// these strings.
const char* kMicSource = "audio_input_capture";
const char* kCohostSoundSource = "audio_output_capture";

QString micButtonStyle(bool muted)
{
    return muted
               ? QStringLiteral(
                     "QPushButton{background:url(./images/inputAudioMute.png) no-repeat;}")
               : QStringLiteral("QPushButton{background:url(./images/inputAudio.png) no-repeat;}");
}

// The fraction is cut off, not rounded: 0.8 gives 80 and 0.559 gives 55.
int toPercent(float volume)
{
    return static_cast<int>(volume * 100);
}

} // namespace

// The order of steps matters. The form comes first because the rest works on its widgets, and the
// media library starts before the volume controls, which read the microphone level from it.
LiveMainWindow::LiveMainWindow(StudioOwner* host, QWidget* parent)
    : QMainWindow(parent), mAppHost(host), mLastPkInfoTime(static_cast<int64_t>(time(nullptr)))
{
    setupForm();
    // Lets the type travel through queued signals; initObs connects a signal that carries it, so
    // the registration comes first.
    qRegisterMetaType<ObsStreamCallbackInfo>("ObsStreamCallbackInfo");
    setWindowIcon(QIcon(QStringLiteral("./images/logo.png")));
    // Replaces the placeholder title that setupForm gave the window.
    setWindowTitle(QStringLiteral("VX直播伴侣"));
    // Without a frame there is no system title bar, so the form's own buttons minimise and close
    // the window and the mouse handlers at the end move it.
    setWindowFlags(Qt::FramelessWindowHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint);
    ui.versionLabel->setText(QStringLiteral("V%1").arg(
        QString::fromUtf8(AppConfig::getInstance()->clientVersion.c_str())));

    connect(ui.mainWinMinBtn, &QPushButton::clicked, this, [this] { showMinimized(); });
    connect(ui.mainWinCloseBtn, &QPushButton::clicked, this, [this] { closeButtonClicked(); });
    connect(ui.openSettingBtn, &QPushButton::clicked, this, [this] { openSettingWindow(); });
    connect(ui.openPkHelpUrlBtn, &QPushButton::clicked, this, [this] { openHelpPage(); });

    connect(ui.enterRoomBtn, SIGNAL(clicked()), this, SLOT(enterRoomBtnClicked()));
    connect(ui.cameraSrcBtn, SIGNAL(clicked()), this, SLOT(cameraSrcBtnClicked()));
    connect(ui.liveBtn, SIGNAL(clicked()), this, SLOT(liveBtnClicked()));
    connect(ui.avatarBtn, SIGNAL(clicked()), this, SLOT(avatarBtnClicked()));
    connect(&mTimer, SIGNAL(timeout()), this, SLOT(timerTimeOut()));

    for (QPushButton* button :
         {ui.avatarBtn, ui.openSettingBtn, ui.mainWinMinBtn, ui.mainWinCloseBtn, ui.audioInputBtn,
          ui.audioOutputBtn, ui.liveBtn, ui.enterRoomBtn, ui.cameraSrcBtn, ui.subtitleSrcBtn,
          ui.imageSrcBtn, ui.videoSrcBtn, ui.captureAllScreenBtn, ui.captureScreenBtn,
          ui.openPkHelpUrlBtn})
        button->setCursor(Qt::PointingHandCursor);

    // The casts give the braced list a single element type, which the loop needs because
    // outputAudioWidget is a plain QWidget. Hiding that one hides the button, slider and label
    // inside it too.
    for (QWidget* hidden :
         {static_cast<QWidget*>(ui.subtitleSrcBtn), static_cast<QWidget*>(ui.imageSrcBtn),
          static_cast<QWidget*>(ui.videoSrcBtn), static_cast<QWidget*>(ui.captureAllScreenBtn),
          static_cast<QWidget*>(ui.captureScreenBtn), ui.outputAudioWidget})
        hidden->hide();

    LOG_INFO("start init obs");
    const time_t initStart = time(nullptr);
    initObs();
    LOG_INFO("finished init obs,cost time=%ld", static_cast<long>(time(nullptr) - initStart));

    core_source_remove(kCohostSoundSource);
    if (mAppHost)
        mAppHost->restoreCrashHandler();

    // Both objects are given this window and belong to it; the destructor deletes them.
    mLiveTimeProcess = new LiveTimeProcess(this);
    mStatusBar = new StatusBar(this);
    initVolumeControls();
    removeFileLogs(PathManager::getLogDir());
    removeFileLogs(PathManager::getObsLogDir());
    removeAgoraFilter();
    // Milliseconds: timerTimeOut runs every two seconds from here on, once the event loop is
    // turning.
    mTimer.start(2000);
}

void LiveMainWindow::initObs()
{
    // Only a real X11 window can take the preview; other platforms (offscreen) have none.
    void* previewWnd = nullptr;
    void* secondWnd = nullptr;
    if (QGuiApplication::platformName() == QLatin1String("xcb")) {
        // The preview needs an X11 window of its own for the library to draw into, and Qt must not
        // paint a background over that picture.
        ui.previewWidget->setAttribute(Qt::WA_NativeWindow);
        ui.previewWidget->setAttribute(Qt::WA_NoSystemBackground);
        previewWnd = reinterpret_cast<void*>(ui.previewWidget->winId());
        secondWnd = reinterpret_cast<void*>(ui.openglLabel->winId());
    }
    // Hidden on every platform, but only after its window handle has been taken.
    ui.openglLabel->hide();

    const std::string plugins = PathManager::getPluginsDir();
    const std::string config = PathManager::getPluginConfigDir();
    // The %module% part is passed on literally; nothing here expands it.
    const std::string model = PathManager::getDataDir() + "plugins/%module%";
    LOG_INFO("pluginsPath=%s,configPath=%s,modelPath=%s initObs", plugins.c_str(), config.c_str(),
             model.c_str());
    const int result = core_init(previewWnd, plugins.c_str(), model.c_str(), config.c_str(),
                                 config.c_str(), PathManager::getObsLogFilePath().c_str(),
                                 PathManager::getCrashDir().c_str(), secondWnd);
    LOG_INFO("pluginsPath=%s,configPath=%s,modelPath=%s initObs finished", plugins.c_str(),
             config.c_str(), model.c_str());
    // Success is 1 here, while core_create_new_source below reports it as 0. A failure is only
    // logged, and the set-up goes on.
    if (result != 1)
        LOG_ERROR("obs core_init error, ret=%d", result);

    CoreCallback callback = obsCoreCallback;
    core_cb_set(&callback);
    // Events from the library reach the window as this signal, which carries the type registered
    // in the constructor.
    connect(gSignalDefine, SIGNAL(obsCallbackSignal(ObsStreamCallbackInfo)), this,
            SLOT(obsLiveCallbackSignal(ObsStreamCallbackInfo)));

    const int created = core_create_new_source("watermark", "watermark", 1);
    if (created != 0)
        LOG_ERROR("core_create_new_source watermark error,ret=%d", created);
    else
        setWaterMarkPos();
}

// ---- source list ----

void LiveMainWindow::addExistSource()
{
    LOG_INFO("start addExistSource");
    const char* text = core_get_source_from_scene("obs_normal");
    if (!text) {
        LOG_ERROR("core_get_source_from_scene return null");
        return;
    }
    const std::string list(text);
    qDebug() << "strSourceList=" << list.c_str();
    Json::Value root;
    JsonHelper::parse(list, root);
    // isMember may be asked only of an object or null, so the type is tested first; text that did
    // not parse to an object ends here as well.
    if (!root.isObject() || !root.isMember("sources_list")) {
        LOG_ERROR("sourceListJson error");
        return;
    }
    std::vector<Json::Value> sources;
    JsonHelper::getObjectArray(root["sources_list"], sources);
    for (const Json::Value& source : sources) {
        std::string id, name;
        JsonHelper::getString(source, "id", id);
        JsonHelper::getString(source, "name", name);
        // Only camera inputs get a row, and only while a camera device id is known. A scene
        // holding one "dshow_input" and one "watermark" thus yields a single row of kind 1. The
        // name doubles as the key because delSourceFromList looks rows up by name.
        if (id == "dshow_input" && !getCameraDeviceId().empty()) {
            addSourceToList(name, name, 1);
            core_set_source_crop("camera", 0, 0, 0, 0);
            core_sceneitem_set_info("camera", VXMEDIA_LAYOUT_FIT);
        }
    }
    LOG_INFO("addExistSource finished");
}

// Puts a new row at the top of the list and selects it. The map holds the shared pointer that
// keeps the row alive, while the list is handed plain pointers.
void LiveMainWindow::addSourceToList(const std::string& key, const std::string& name, int kind)
{
    // A key that is already listed loses its old row first, so adding it again replaces the row
    // instead of showing it twice.
    mSourceItemMap.erase(key);
    auto row = std::make_shared<SourceItemWidget>(this, name, kind);
    ui.sourcesListWidget->insertItem(0, row->item());
    ui.sourcesListWidget->setItemWidget(row->item(), row.get());
    ui.sourcesListWidget->setCurrentItem(row->item());
    mSourceItemMap[key] = row;
}

// Removes the source from the media library as well as from the list. A name without a row changes
// nothing, in the library either.
void LiveMainWindow::delSourceFromList(const std::string& name)
{
    auto it = mSourceItemMap.find(name);
    if (it == mSourceItemMap.end())
        return;
    if (!it->second) {
        LOG_ERROR("sourceName=%s is Null in delSourceFromList", name.c_str());
        return;
    }
    core_source_remove(name.c_str());
    // The list lets go of the widget while the item still exists; erasing the entry afterwards
    // drops the map's hold on the row.
    ui.sourcesListWidget->setItemWidget(it->second->item(), nullptr);
    mSourceItemMap.erase(it);
}

// Kind 1, the camera, is the only kind with an editor, and it opens the same way as the add-camera
// button. The name plays no part.
void LiveMainWindow::editSource(const std::string& /*name*/, int kind)
{
    if (kind == 1)
        cameraSrcBtnClicked();
}

void LiveMainWindow::setCameraName(const QString& name)
{
    mCameraName = name;
}

// An empty mCameraName means "not read yet": the first call fetches the name and keeps it. Setting
// an empty name therefore makes the next call fetch it again.
QString LiveMainWindow::cameraName()
{
    if (mCameraName.isEmpty())
        mCameraName = QString::fromUtf8(getCameraName().c_str());
    return mCameraName;
}

// ---- volumes ----

void LiveMainWindow::initVolumeControls()
{
    ui.inputAudioSlider->setRange(0, 100);
    // The slider gets its value before valueChanged is connected, so this first fill does not
    // write the volume back to the library.
    setVolumeSliderVal();
    connect(ui.inputAudioSlider, SIGNAL(valueChanged(int)), this,
            SLOT(inputDevSliderValueChanged(int)));
    connect(ui.audioInputBtn, &QPushButton::clicked, this, [this] { audioInputBtnClicked(); });
}

// Brings the slider and label in line with the microphone volume held by the library, and applies
// the output volume to the co-host sound. Once the slider is connected, a changed value also runs
// inputDevSliderValueChanged, which writes the same percentage back.
void LiveMainWindow::setVolumeSliderVal()
{
    const int in = toPercent(core_get_source_volume(kMicSource));
    const int out = getOutputVolume();
    setObsSourceVolume(kCohostSoundSource, out);
    ui.inputAudioSlider->setValue(in);
    // Set directly as well, because setValue emits nothing when the slider already stands at this
    // value.
    ui.inputVolumeLabel->setText(QString::number(in));
    LOG_INFO("inputAudioDeviceVlo=%d,outputAudioDeviceVlo=%d", in, out);
}

void LiveMainWindow::inputDevSliderValueChanged(int newVal)
{
    // Dividing by 100.0 rather than 100 keeps the fraction: slider position 45 becomes 0.45.
    const float volume = static_cast<float>(newVal / 100.0);
    std::string deviceId;
    // The device id serves only the two log lines.
    getAudioDeviceId(kMicSource, deviceId);
    if (!core_set_source_volume(kMicSource, volume)) {
        LOG_ERROR("audio_input_device set volume failed,deviceId=%s, vol=%f", deviceId.c_str(),
                  volume);
        // Leaving here keeps the button picture and the number at the last volume the library
        // accepted.
        return;
    }
    LOG_INFO("audio_input_device set volume,deviceId=%s, vol=%f", deviceId.c_str(), volume);
    ui.audioInputBtn->setStyleSheet(micButtonStyle(newVal == 0));
    ui.inputVolumeLabel->setText(QString::number(newVal));
}

// Switches between muted and audible, judging by the library's volume and not by a flag, so a
// slider dragged to 0 counts as muted too.
void LiveMainWindow::audioInputBtnClicked()
{
    if (core_get_source_volume(kMicSource) == 0.0f) {
        ui.audioInputBtn->setStyleSheet(micButtonStyle(false));
        // Unmuting sets a fixed level and does not bring back the earlier one. The volume must be
        // set before setVolumeSliderVal, which reads it back and moves the slider to 80.
        core_set_source_volume(kMicSource, 0.8f);
        setVolumeSliderVal();
        return;
    }
    ui.audioInputBtn->setStyleSheet(micButtonStyle(true));
    // Moving the slider normally mutes through its slot already. The direct calls below cover a
    // slider that stands at 0 while the volume is slightly above it, such as 0.005, when no signal
    // is sent.
    ui.inputAudioSlider->setValue(0);
    ui.inputVolumeLabel->setText(QStringLiteral("0"));
    core_set_source_volume(kMicSource, 0.0f);
}

// ---- avatar ----

void LiveMainWindow::setUserAvatar()
{
    // The reply may come after the window is gone; the QPointer is null by then and the reply is
    // dropped.
    QPointer<LiveMainWindow> self(this);
    // The callback ignores the success flag and the code: a failed download shows up in
    // onAvatarReply as a body that cannot be decoded.
    Singleton<HttpManager>::getInstance()->getByUrl(UserInfo::getInstance()->avatar,
                                                    [self](bool, int, const std::string& body) {
                                                        if (self)
                                                            self->onAvatarReply(body);
                                                    });
}

void LiveMainWindow::onAvatarReply(const std::string& body)
{
    LOG_INFO("startSetUserAvatar");
    QPixmap pixmap;
    if (!pixmap.loadFromData(reinterpret_cast<const uchar*>(body.data()),
                             static_cast<uint>(body.size()), "jpg")) {
        LOG_ERROR("avatr=%s loadpixmap error", UserInfo::getInstance()->avatar.c_str());
        // An empty or unreadable body ends with the default picture. If that cannot be loaded
        // either, the pixmap stays null and the button gets an empty icon.
        pixmap.load(QStringLiteral("./images/defaultAvatar.png"), "png");
    }
    // Radius 40 makes an 80 by 80 picture, which the icon then shows at 49 by 49.
    const QPixmap round = makeRoundPixmap(pixmap, 40);
    ui.avatarBtn->setFlat(true);
    ui.avatarBtn->setIcon(QIcon(round));
    ui.avatarBtn->setIconSize(QSize(49, 49));
    LOG_INFO("startSetUserAvatar finished");
}

// Scales the picture to a square of twice the radius and cuts it to a circle with a one-bit mask.
QPixmap LiveMainWindow::makeRoundPixmap(const QPixmap& source, int radius)
{
    if (source.isNull())
        return QPixmap();
    const QSize size(2 * radius, 2 * radius);
    QBitmap mask(size);
    // In a mask white is transparent and black is opaque, so everything starts out cut away and
    // the shape drawn below is what remains. A new bitmap has undefined content, hence the fill.
    mask.fill(Qt::white);
    {
        // The inner block ends the painter before the mask is used.
        QPainter painter(&mask);
        painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
        painter.setBrush(QColor(0, 0, 0));
        // Corner radii are limited to half the side, so 99 gives a full circle for a radius of up
        // to 99: with radius 40 the side is 80 and the corners become 40.
        painter.drawRoundedRect(0, 0, size.width(), size.height(), 99, 99, Qt::AbsoluteSize);
    }
    // The picture must match the mask's size exactly. The aspect ratio is given up for that, so a
    // picture that is not square is stretched.
    QPixmap image = source.scaled(size, Qt::IgnoreAspectRatio, Qt::FastTransformation);
    image.setMask(mask);
    return image;
}

void LiveMainWindow::avatarBtnClicked()
{
    // The menu lives on the stack and exec() blocks until it closes. The action is its child and
    // takes over the label, so all three go together.
    QMenu menu(this);
    menu.setFixedSize(88, 30);
    auto* action = new QWidgetAction(&menu);
    auto* label = new QLabel(QStringLiteral("退出登录"));
    label->setStyleSheet(
        QStringLiteral("QLabel{width: 64px;height: 13px;font-size: 15.3px;color: #505050;}"));
    label->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    label->setCursor(Qt::PointingHandCursor);
    action->setDefaultWidget(label);
    menu.addAction(action);
    connect(action, SIGNAL(triggered(bool)), this, SLOT(loginOutTriggered()));
    // Window coordinates just below the avatar button, which the form places at x 820 to 869 and y
    // 0 to 49.
    menu.exec(mapToGlobal(QPoint(810, 55)));
}

// ---- small buttons ----

void LiveMainWindow::openHelpPage()
{
    // The path is appended without a separator, so the configured value has to end with a slash.
    const QString site = AppSettings::value(QStringLiteral("siteBaseUrl"));
    QDesktopServices::openUrl(
        QUrl(site + QStringLiteral("assets/static/web/help/video-source.html")));
}

void LiveMainWindow::mousePressEvent(QMouseEvent* event)
{
    // With no system title bar, dragging the window depends on this handler and the two below
    // passing their events to mMoveUtil.
    mMoveUtil.onMousePress(this, geometry(), event);
}

void LiveMainWindow::mouseReleaseEvent(QMouseEvent* event)
{
    mMoveUtil.onMouseRelease(event);
}

void LiveMainWindow::mouseMoveEvent(QMouseEvent* event)
{
    mMoveUtil.onMouseMove(this, event);
}
