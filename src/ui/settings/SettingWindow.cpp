/*
 * Connects the settings pages to SettingsModel and the media core. Opening reads the basic
 * configuration and fills the boxes; their choices take effect only in sureBtnClicked, which reads
 * the configuration again, applies and records the choices and writes it back. The output volume
 * and its mute button act and save at once, so cancelling does not undo them. During a live
 * broadcast the boxes are disabled and confirming skips their saving. mainWindow can be null and
 * is tested before it is used.
 */
#include "SettingWindow.h"

#include "AppConfig.h"
#include "AppSettings.h"
#include "BleLog.h"
#include "JsonHelper.h"
#include "ObsCoreWrapper.h"
#include "SettingsModel.h"
#include "StudioHost.h"
#include "UserInfo.h"

#include <vxmedia.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDebug>
#include <QDesktopServices>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QSlider>
#include <QStackedWidget>
#include <QStyle>
#include <QUrl>

namespace {

// Relative paths: the pictures are looked up from the working directory.
const char* const kMicStyle = "QPushButton{background:url(./images/mic.png) no-repeat;}";
const char* const kMicMuteStyle = "QPushButton{background:url(./images/micMute.png) no-repeat;}";
const char* const kGreyComboStyle = "QComboBox{color:#b9b9b9;}";

// The raw value behind the selected row, not its shown text; empty when no row is selected.
QString itemData(const QComboBox* box)
{
    return box->currentData(Qt::UserRole).toString();
}

// Appends to the box, so it expects an empty one; filling the same box twice would double its
// rows.
void fillBox(QComboBox* box, const SettingsModel::Box& content)
{
    for (const auto& item : content.items) {
        box->addItem(QString::fromStdString(item.text), QString::fromStdString(item.data));
        if (!item.toolTip.empty())
            box->setItemData(box->count() - 1, QString::fromStdString(item.toolTip),
                             Qt::ToolTipRole);
    }
    // Set after the rows exist, as an index without a row selects nothing. An empty box stays
    // without a selection.
    box->setCurrentIndex(content.index);
}

void openPage(const QString& key)
{
    // Looked up at each click, not when the window opens; an empty address is logged and no
    // browser is started.
    const QString address = AppSettings::value(key);
    if (address.isEmpty()) {
        LOG_WARN("no address for %s", key.toUtf8().constData());
        return;
    }
    QDesktopServices::openUrl(QUrl(address));
}

} // namespace

SettingWindow::SettingWindow(StudioHost* mainWindow) : QMainWindow(nullptr), mainWindow(mainWindow)
{
    // Comes before all else, since the rest of the constructor works on the widgets.
    setupUi();
    setWindowIcon(QIcon(QStringLiteral("./images/logo.png")));
    setWindowTitle(QStringLiteral("VX直播伴侣"));
    setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowStaysOnTopHint);
    setWindowModality(Qt::ApplicationModal);
    setAttribute(Qt::WA_DeleteOnClose);

    // A main window that goes away first takes this window with it.
    if (auto* hostObject = dynamic_cast<QObject*>(mainWindow))
        connect(hostObject, &QObject::destroyed, this, [this] {
            // The host is already being torn down when destroyed arrives; with the pointer
            // cleared, closeEvent skips telling it.
            this->mainWindow = nullptr;
            close();
        });

    connect(closeSettingWinBtn, &QPushButton::clicked, this, &SettingWindow::closeWindow);
    connect(settingCancelBtn, &QPushButton::clicked, this, &SettingWindow::closeWindow);
    connect(testSpeedBtn, &QPushButton::clicked, this,
            [] { openPage(QStringLiteral("speedTestUrl")); });
    connect(settingConfirmBtn, &QPushButton::clicked, this, &SettingWindow::sureBtnClicked);

    const QList<QPushButton*> tabs{videoSettingBtn, audioSettingBtn, hotkeySettingBtn,
                                   otherSettingBtn, aboutBtn};
    for (QPushButton* b : tabs)
        b->setCursor(Qt::PointingHandCursor);
    for (QPushButton* b : {settingConfirmBtn, settingCancelBtn, testSpeedBtn, closeSettingWinBtn})
        b->setCursor(Qt::PointingHandCursor);

    // Runs parallel to tabs: the tab at position i opens the page at position i, so an entry added
    // or moved in one list needs the same change in the other.
    const QList<QWidget*> pages{videoSettingWidget, audioSettingWidget, hotKeySettingWidget,
                                otherSettingWidget, aboutWidget};
    for (int i = 0; i < tabs.size(); ++i) {
        QPushButton* tab = tabs[i];
        QWidget* shown = pages[i];
        // tab and shown are captured by value, so the handler keeps its own pair after the loop
        // has moved on.
        connect(tab, &QPushButton::clicked, this, [this, tab, shown] {
            setNavStyle(tab);
            stackedWidget->setCurrentWidget(shown);
        });
    }
    // Only marks the tab; the page shown is left as setupUi set it.
    setNavStyle(videoSettingBtn);

    initDisplayData();
    // Greys the boxes out after they are filled, so the values in use can still be read.
    if (hostIsLiving())
        disableLiveSettings();

    micHotKeyEdit->hide();
    micLabel->hide();
    openHotKeyCheckBox->hide();

    // Before the volume is set: a slider starts with a maximum of 99 and would cut 100 down to it.
    outputAudioSlider->setRange(0, 100);
    // Before valueChanged is connected, so that showing the current volume does not set and save
    // it again.
    refreshOutputVolume();
    connect(outputAudioSlider, &QSlider::valueChanged, this,
            &SettingWindow::pkVolSlicerValueChanged);
    connect(audioOutputBtn, &QPushButton::clicked, this, &SettingWindow::muteToggled);
}

SettingWindow::~SettingWindow() = default;

bool SettingWindow::hostIsLiving() const
{
    return mainWindow && mainWindow->isLiving();
}

void SettingWindow::setNavStyle(QPushButton* selected)
{
    // The selected tab is drawn by the style sheet (property "navSelected").
    for (QPushButton* b :
         {videoSettingBtn, audioSettingBtn, hotkeySettingBtn, otherSettingBtn, aboutBtn}) {
        b->setProperty("navSelected", b == selected);
        // A changed property does not restyle a widget by itself; unpolish and polish make the
        // style sheet rules apply anew.
        b->style()->unpolish(b);
        b->style()->polish(b);
    }
}

// Fills the pages once, from the constructor. Either early return below also skips what comes
// after it: the encoder and microphone boxes, the Aero box and the labels.
void SettingWindow::initDisplayData()
{
    Json::Value root;
    if (!getBasicConfigJson(root)) {
        LOG_ERROR("getBasicConfigJson error");
        return;
    }
    if (!root.isObject() || !root.isMember("obs_normal") || !root["obs_normal"].isObject() ||
        !root["obs_normal"].isMember("Video")) {
        LOG_ERROR("basicConfigJson format error");
        return;
    }
    const Json::Value& video = root["obs_normal"]["Video"];
    std::vector<std::string> bitrates, fpsList, resolutions;
    // A setting that getListValue cannot read keeps an empty list and index 0; its box stays empty
    // and showVideoValue logs the index as invalid. The other settings are still shown.
    int bitrateSelect = 0, fpsSelect = 0, resolutionSelect = 0;
    SettingsModel::getListValue(video, "VBitrate", bitrates, &bitrateSelect);
    SettingsModel::getListValue(video, "fps", fpsList, &fpsSelect);
    SettingsModel::getListValue(video, "resolution", resolutions, &resolutionSelect);
    showVideoValue(fpsCombox, fpsList, fpsSelect);
    showVideoValue(resolutionCombox, resolutions, resolutionSelect);
    showVideoValue(videoRateCombox, bitrates, bitrateSelect);

    showEncoderValue();

    DeviceMap devices;
    coreAudioCaptureDevice("audio_input_capture", devices);
    std::string usedId;
    getAudioDeviceId("audio_input_capture", usedId);
    showAudioValue(audioInputCombox, devices, usedId);

    // No Aero on this system: treated like a Windows version that has none to switch off.
    closeAero->setChecked(false);
    closeAero->setEnabled(false);
    closeAero->setStyleSheet(QStringLiteral("QCheckBox{color:#b9b9b9}"));
    roomIdLabel->setText(QString::fromStdString(UserInfo::getInstance()->programId));
    aboutVersionLabel->setText(QStringLiteral("%1 V%2").arg(
        QStringLiteral("版本号:"),
        QString::fromStdString(AppConfig::getInstance()->clientVersion)));

    const QString site = AppSettings::value(QStringLiteral("productSiteUrl"));
    aboutUrlLabel->setTextFormat(Qt::RichText);
    // Both %1 take the same address, as link and as text. It is escaped so that characters such as
    // & or quotes do not break the markup.
    aboutUrlLabel->setText(
        QStringLiteral("<a style=\"color:#4f8cff;text-decoration:none\" href=\"%1\">%1</a>")
            .arg(site.toHtmlEscaped()));
    // The handler ignores the link it is given and opens the address from the settings.
    connect(aboutUrlLabel, &QLabel::linkActivated, this,
            [] { openPage(QStringLiteral("productSiteUrl")); });
}

void SettingWindow::showVideoValue(QComboBox* box, const std::vector<std::string>& list, int select)
{
    const SettingsModel::Box content = SettingsModel::videoBox(list, select);
    if (!content.indexValid)
        LOG_ERROR("comboxName=%s,showIndex=%d,comboxItem count=%d showIndex error",
                  box->objectName().toUtf8().constData(), select,
                  static_cast<int>(content.items.size()));
    fillBox(box, content);
}

void SettingWindow::showEncoderValue()
{
    const char* text = get_stream_output_video_encoder();
    qDebug() << "videoEncoder=" << text;
    // The answer can be null, from which a std::string must not be made.
    fillBox(videoEncoderCombox, SettingsModel::encoderBox(text ? text : ""));
}

void SettingWindow::showAudioValue(QComboBox* box,
                                   const std::map<std::string, std::string>& devices,
                                   const std::string& usedId)
{
    const SettingsModel::Box content = SettingsModel::audioBox(devices, usedId);
    if (!content.indexValid)
        LOG_ERROR("usedDeviceId=%s  not found", usedId.c_str());
    fillBox(box, content);
}

void SettingWindow::setAeroStatus()
{
    const bool checked = closeAero->isChecked();
    // The box means off while the call takes on, hence the negation: unchecked passes true.
    core_set_aero_on(!checked);
    LOG_INFO("closedAero=%d", checked ? 1 : 0);
}

void SettingWindow::sureBtnClicked()
{
    // Stands before the live check, so it runs in both cases.
    setAeroStatus();
    // While live, the window closes here before size, encoder or microphone are touched.
    if (hostIsLiving()) {
        closeWindow();
        return;
    }
    // Read again instead of kept since opening, so what was written to it meanwhile, and members
    // this window does not know, are kept. Both savers change this one tree, which is then written
    // once.
    Json::Value root;
    getBasicConfigJson(root);
    saveVideoSetting(root);
    saveAudioSetting(root);
    saveBasicConfigJson(root); // logs "filename=%s write content error" itself
    closeWindow();
}

void SettingWindow::saveVideoSetting(Json::Value& root)
{
    // The raw values go to the media core, the indexes into the configuration as "select". A box
    // without a selection gives empty text and index -1.
    SettingsModel::VideoChoice choice;
    choice.resolution = itemData(resolutionCombox).toStdString();
    choice.fps = itemData(fpsCombox).toStdString();
    choice.bitrate = itemData(videoRateCombox).toStdString();
    choice.encoder = itemData(videoEncoderCombox).toStdString();
    choice.resolutionIndex = resolutionCombox->currentIndex();
    choice.fpsIndex = fpsCombox->currentIndex();
    choice.bitrateIndex = videoRateCombox->currentIndex();
    SettingsModel::saveVideoSetting(root, choice);
}

void SettingWindow::saveAudioSetting(Json::Value& root)
{
    SettingsModel::saveAudioSetting(root, itemData(audioInputCombox).toStdString());
}

// Runs for a value set in code as well as for dragging, each time the value really changes. It
// sets the source, saves the volume and updates the mute picture and the number.
void SettingWindow::pkVolSlicerValueChanged(int value)
{
    setObsSourceVolume("audio_output_capture", value);
    saveUserConfigJson("manualOutputVol", std::to_string(value));
    std::string deviceId;
    getAudioDeviceId("audio_output_capture", deviceId);
    LOG_INFO("audio_output_device set volume,deviceId=%s,vol=%d", deviceId.c_str(), value);
    setMuteLook(value == 0);
    outputVolumeLabel->setText(QString::number(value));
}

void SettingWindow::setMuteLook(bool muted)
{
    audioOutputBtn->setStyleSheet(QLatin1String(muted ? kMicMuteStyle : kMicStyle));
}

void SettingWindow::refreshOutputVolume()
{
    const int volume = getOutputVolume();
    qDebug() << "outputAudioDeviceVol=" << volume;
    // Once connected, this runs pkVolSlicerValueChanged if the value differs from the one shown,
    // and nothing if it is the same.
    outputAudioSlider->setValue(volume);
    // Only the muted picture is set here; a caller that unmutes has to set the other one itself,
    // as muteToggled does.
    if (volume == 0)
        setMuteLook(true);
    outputVolumeLabel->setText(QString::number(volume));
}

void SettingWindow::muteToggled()
{
    if (SettingsModel::coHostSoundMuted()) {
        setMuteLook(false);
        // Unmuting goes to a fixed level, not to the one before muting: 0.8 for the source is 80
        // on the slider's scale.
        core_set_source_volume("audio_output_capture", 0.8f);
        // Saved before the refresh, which reads the volume back through getOutputVolume.
        saveUserConfigJson("manualOutputVol", "80");
        refreshOutputVolume();
    } else {
        setMuteLook(true);
        // If the slider was above 0, this already mutes and saves through pkVolSlicerValueChanged.
        // If it stood at 0 no signal comes, and the lines below do the work.
        outputAudioSlider->setValue(0);
        outputVolumeLabel->setText(QStringLiteral("0"));
        core_set_source_volume("audio_output_capture", 0.0f);
        saveUserConfigJson("manualOutputVol", "0");
    }
}

// Covers the five choices that sureBtnClicked does not save while live. The output volume and mute
// button stay usable.
void SettingWindow::disableLiveSettings()
{
    for (QComboBox* box :
         {resolutionCombox, fpsCombox, videoRateCombox, videoEncoderCombox, audioInputCombox}) {
        box->setStyleSheet(QLatin1String(kGreyComboStyle));
        box->setEnabled(false);
    }
}

void SettingWindow::closeWindow()
{
    // Deleted on close; closeEvent tells the main window, as for every other road.
    close();
}

void SettingWindow::closeEvent(QCloseEvent* event)
{
    // The close button, cancel, confirm and the window system all end up here, so this is the one
    // place where the host is told.
    if (mainWindow)
        mainWindow->studioWindowClosed(this);
    QMainWindow::closeEvent(event);
}

void SettingWindow::mousePressEvent(QMouseEvent* event)
{
    // geometry() is the window's place at the press, from which drag works out later moves.
    drag.onMousePress(this, geometry(), event);
}

void SettingWindow::mouseReleaseEvent(QMouseEvent* event)
{
    drag.onMouseRelease(event);
}

void SettingWindow::mouseMoveEvent(QMouseEvent* event)
{
    drag.onMouseMove(this, event);
}
