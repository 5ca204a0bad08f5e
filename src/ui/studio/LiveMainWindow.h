/*
 * Declares the main window as the meeting point of the studio's parts. The helper objects receive
 * the window itself and see it through narrow host interfaces, while replies to web requests come
 * back through OnMainListener. Requests that concern the whole program, such as showing the
 * sign-in or quitting, go the other way, to the StudioOwner. The methods share the form's widgets,
 * the map of source rows and the room client. The constructor must have built the form and started
 * the media library before the other methods are of use.
 */
#pragma once

#include "LiveTimeHost.h"
#include "MovableFramelessWindowUtil.h"
#include "ObsStreamCallbackInfo.h"
#include "OnMainListener.h"
#include "SourceRowHost.h"
#include "StatusBarHost.h"
#include "StudioHost.h"
#include "StudioOwner.h"

#include <QMainWindow>
#include <QPixmap>
#include <QString>
#include <QTimer>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

// Declarations are enough here, as the class holds only pointers to these types; the shared_ptr in
// the row map also accepts an incomplete type.
class CameraSettingWindow;
class ChatClient;
class LiveTimeProcess;
class QLabel;
class QListWidget;
class QPushButton;
class QSlider;
class SettingWindow;
class SourceItemWidget;
class StatusBar;
namespace LiveRoad {
struct Step;
}

// The host's studio: preview, camera sources, microphone volume, the live button, statistics,
// room page and avatar. One class in several files by concern:
//   LiveMainWindow.cpp        set-up, media start, sources, volumes, avatar, small buttons
//   LiveMainWindow_form.cpp   the form (object names and geometry)
//   LiveMainWindow_live.cpp   going live and stopping (decisions in LiveRoad)
//   LiveMainWindow_room.cpp   showing after sign-in, room-message client, co-host, room page
//   LiveMainWindow_close.cpp  log upload, sign-out, close, destruction
//   LiveMainWindow_windows.cpp  the settings and camera windows it opens
class LiveMainWindow : public QMainWindow,
                       public OnMainListener,
                       public StudioHost,
                       public LiveTimeHost,
                       public SourceRowHost,
                       public StatusBarHost
{
    Q_OBJECT

public:
    // The host is not owned and may be null; the set-up, sign-out and shutdown code tests it
    // before each call.
    LiveMainWindow(StudioOwner* host, QWidget* parent = nullptr);
    ~LiveMainWindow() override;

    // ---- set-up, sources, volumes, avatar ----
    void initObs();
    // The constructor does not call this, so the camera's row appears only when a caller asks for
    // it after set-up.
    void addExistSource();
    void addSourceToList(const std::string& key, const std::string& name, int kind) override;
    void delSourceFromList(const std::string& name) override;
    void editSource(const std::string& name, int kind) override;
    void setCameraName(const QString& name) override;
    QString cameraName() override;
    void initVolumeControls();
    void setVolumeSliderVal();
    void setUserAvatar();
    // Uses no window state. The result is 2 * radius pixels on each side, and a null source gives
    // a null pixmap.
    static QPixmap makeRoundPixmap(const QPixmap& source, int radius);

    // ---- live road ----
    bool isLiving() const override;
    int64_t liveDuration() const override;
    void stopLiveHard() override;
    void showLiveTimeNotice(const QString& text) override;
    void resetLiveUi();
    void removeAgoraFilterAsync();
    void streamStoped(int code, const char* data);
    int liveState() const { return mLiveState; }

    // ---- room and co-host ----
    void showMain();
    void doEnterRoom();

    // ---- log upload, sign-out, close ----
    void uploadFileLog(bool closing);
    void removeFileLogs(const std::string& folder);
    // Deletes the room client and stops the status bar and the timer before it asks the host to
    // quit, so none of them is at work while the program ends.
    void shutdown();

    // ---- the settings and camera windows (StudioHost) ----
    int cameraFlipFlags() override;
    void setCameraFlipFlags(int flags) override;
    void studioWindowClosed(QWidget* window) override;
    SettingWindow* settingWindow() const { return mSettingWindow; }
    CameraSettingWindow* cameraSettingWindow() const { return mCameraSettingWindow; }

    // OnMainListener
    void onGetPushStream(int code, const std::string& msg, const std::string& url) override;
    void onStartLive(int code, const std::string& msg) override;
    void onStopLive(int code, const std::string& msg) override;
    void onCheckEnterRoom(int code, const RoomServerInfo& info) override;
    void onGetPublicKey(int code, const std::string& pubKey, bool noEnter) override;
    void onGetPkInfo(int code, const PkInfo& info) override;
    // The closing flag is the one handed to uploadFileLog and decides whether the window now shuts
    // down. The code is ignored, so a failed upload does not keep the program open.
    void onUploadFile(int code, bool closing) override;

    LiveTimeProcess* liveTimeProcess() const { return mLiveTimeProcess; }
    // Hides QMainWindow::statusBar(), which is not virtual: a call through a QMainWindow pointer
    // reaches Qt's own and creates a QStatusBar.
    StatusBar* statusBar() const { return mStatusBar; }
    size_t sourceRowCount() const { return mSourceItemMap.size(); }

public slots:
    // The slots of this section are connected by name through SLOT(). After a rename or a changed
    // parameter the connect still compiles but fails at run time, so both places must change
    // together.
    void obsLiveCallbackSignal(ObsStreamCallbackInfo callbackInfo);
    void cameraSrcBtnClicked();
    void inputDevSliderValueChanged(int newVal);
    void enterRoomBtnClicked();
    void liveBtnClicked();
    void avatarBtnClicked();
    void loginOutTriggered();
    void timerTimeOut();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    // The widgets of the form, by object name (LiveMainWindow_form.cpp).
    struct Form
    {
        // The pointers are null until setupForm has run. The widgets belong to their Qt parents,
        // so nothing deletes them through this struct.
        QWidget* mainHeadWidget = nullptr;
        QLabel* nameLabel = nullptr;
        QLabel* versionLabel = nullptr;
        QPushButton* avatarBtn = nullptr;
        QPushButton* openSettingBtn = nullptr;
        QPushButton* mainWinMinBtn = nullptr;
        QPushButton* mainWinCloseBtn = nullptr;
        QLabel* openglLabel = nullptr;
        QWidget* previewWidget = nullptr;
        QWidget* inputAudioWidget = nullptr;
        QPushButton* audioInputBtn = nullptr;
        QSlider* inputAudioSlider = nullptr;
        QLabel* inputVolumeLabel = nullptr;
        QWidget* outputAudioWidget = nullptr;
        QPushButton* audioOutputBtn = nullptr;
        QSlider* outputAudioSlider = nullptr;
        QLabel* outputVolumeLabel = nullptr;
        QLabel* rateLabel = nullptr;
        QLabel* fpsLabel = nullptr;
        QLabel* droppedRateLabel = nullptr;
        QLabel* cpuLabel = nullptr;
        QLabel* memoryLabel = nullptr;
        QPushButton* liveBtn = nullptr;
        QLabel* liveTimeLabel = nullptr;
        QPushButton* enterRoomBtn = nullptr;
        QLabel* splitLabel = nullptr;
        QLabel* rightWinSplitLabel1 = nullptr;
        QLabel* rightWinSplitLabel2 = nullptr;
        QLabel* windowTitleLabel = nullptr;
        QListWidget* sourcesListWidget = nullptr;
        QLabel* sourceWinLabel = nullptr;
        QPushButton* cameraSrcBtn = nullptr;
        QPushButton* subtitleSrcBtn = nullptr;
        QPushButton* imageSrcBtn = nullptr;
        QPushButton* videoSrcBtn = nullptr;
        QPushButton* captureAllScreenBtn = nullptr;
        QPushButton* captureScreenBtn = nullptr;
        QPushButton* openPkHelpUrlBtn = nullptr;
    };

    void setupForm();
    void openSettingWindow();
    void openHelpPage();
    void closeButtonClicked();
    void audioInputBtnClicked();
    void onAvatarReply(const std::string& body);
    void runLiveSteps(const std::vector<LiveRoad::Step>& steps);
    // Both ends of the closing road meet here: the upload's reply, and uploadFileLog itself when
    // no archive could be made.
    void finishClosing();

    StudioOwner* mAppHost = nullptr;
    Form ui;
    CameraSettingWindow* mCameraSettingWindow = nullptr;
    SettingWindow* mSettingWindow = nullptr;
    // This and the status bar are made in the constructor after the media library has started, and
    // deleted in the destructor.
    LiveTimeProcess* mLiveTimeProcess = nullptr;
    StatusBar* mStatusBar = nullptr;
    MovableFramelessWindowUtil<QMainWindow> mMoveUtil;
    // Keyed by source name, one row for each. The destructor empties it while the list widget
    // still exists.
    std::map<std::string, std::shared_ptr<SourceItemWidget>> mSourceItemMap;
    int mLiveState = 3;
    int64_t mLiveStartTime = 0;
    std::string mPushStreamUrl;
    // Owned. Sign-out, shutdown and the destructor each delete it and set it to null, so whichever
    // comes later finds nothing left to delete.
    ChatClient* mChatClient = nullptr;
    int mCameraFlipFlags = 0;
    QTimer mTimer;
    // Empty until cameraName() first fetches it.
    QString mCameraName;
    std::string mChatHost;
    std::string mChatPort;
    // Seconds since the epoch, starting at the moment the window is constructed.
    int64_t mLastPkInfoTime = 0;
    int mChatFailedTimes = 0;
};
