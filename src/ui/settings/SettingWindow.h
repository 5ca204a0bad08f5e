/*
 * Declares the settings window: one fixed form whose five pages sit in a stack, with a confirm and
 * a cancel button. setupUi() creates the widgets, and the display methods take a combo box or work
 * on the members, so the form must exist before they run. The save methods receive a JSON document
 * by reference and can both fill the same one. The host is reached through the StudioHost
 * interface only, which keeps this window independent of the concrete main window.
 */
#pragma once

#include "MovableFramelessWindowUtil.h"

#include <QMainWindow>

#include <map>
#include <string>
#include <vector>

// The class holds only pointers to these types, so declaring them is enough here; a source file
// that calls into one must include its header, as the form source does.
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSlider;
class QStackedWidget;
class StudioHost;
namespace Json {
class Value;
}

// The host's system settings: video size, frame rate, bit rate and encoder, the microphone, the
// co-host sound volume, and the about page. Frameless, on top, application-modal, deleted when
// closed. Video and microphone choices are applied and recorded in basic.json on OK; the co-host
// volume acts and is recorded in usercfg.json at once.
class SettingWindow : public QMainWindow
{
    Q_OBJECT
public:
    explicit SettingWindow(StudioHost* mainWindow);
    ~SettingWindow() override;

public slots:
    void sureBtnClicked();
    void pkVolSlicerValueChanged(int value);

protected:
    // Qt sends this for close() and for a close request from the system, but not when the window
    // object is simply deleted.
    void closeEvent(QCloseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    // Has to run before any other method touches a widget: each pointer below is null until then.
    void setupUi();
    void initDisplayData();
    void showVideoValue(QComboBox* box, const std::vector<std::string>& list, int select);
    void showEncoderValue();
    // A std::map holds a key once and is walked in key order, so devices come sorted by key, not
    // in the order they were found.
    void showAudioValue(QComboBox* box, const std::map<std::string, std::string>& devices,
                        const std::string& usedId);
    void saveVideoSetting(Json::Value& root);
    void saveAudioSetting(Json::Value& root);
    void setAeroStatus();
    void setNavStyle(QPushButton* selected);
    void disableLiveSettings();
    void refreshOutputVolume();
    void muteToggled();
    void closeWindow();
    void setMuteLook(bool muted);
    bool hostIsLiving() const;

    StudioHost* mainWindow;

public:
    // The form's widgets, named as in the form.
    QWidget* settingHeadWidget = nullptr;
    QLabel* settingTitle = nullptr;
    QPushButton* closeSettingWinBtn = nullptr;
    QWidget* navWidget = nullptr;
    QPushButton* videoSettingBtn = nullptr;
    QPushButton* audioSettingBtn = nullptr;
    QPushButton* hotkeySettingBtn = nullptr;
    QPushButton* otherSettingBtn = nullptr;
    QPushButton* aboutBtn = nullptr;
    QStackedWidget* stackedWidget = nullptr;
    // Stack indexes follow the order in which setupUi() adds the pages: video 0, audio 1, hotkey
    // 2, other 3, about 4.
    QWidget* videoSettingWidget = nullptr;
    QWidget* audioSettingWidget = nullptr;
    QWidget* hotKeySettingWidget = nullptr;
    QWidget* otherSettingWidget = nullptr;
    QWidget* aboutWidget = nullptr;
    QLabel* resolutionLabel = nullptr;
    QComboBox* resolutionCombox = nullptr;
    QLabel* fpsLabel = nullptr;
    QComboBox* fpsCombox = nullptr;
    QLabel* videoRateLabel = nullptr;
    QComboBox* videoRateCombox = nullptr;
    QLabel* videoEncoderLabel = nullptr;
    QComboBox* videoEncoderCombox = nullptr;
    QPushButton* testSpeedBtn = nullptr;
    QLabel* livingAudioDevLabel = nullptr;
    QLabel* audioInputLabel = nullptr;
    QComboBox* audioInputCombox = nullptr;
    QLabel* pkAudioDevLabel = nullptr;
    QWidget* outputAudioWidget = nullptr;
    QPushButton* audioOutputBtn = nullptr;
    QSlider* outputAudioSlider = nullptr;
    QLabel* outputVolumeLabel = nullptr;
    QLabel* warnLabel = nullptr;
    QCheckBox* openHotKeyCheckBox = nullptr;
    QLabel* micLabel = nullptr;
    QLineEdit* micHotKeyEdit = nullptr;
    QCheckBox* closeAero = nullptr;
    QLabel* aeroDesLabel = nullptr;
    QLabel* roomTitleLabel = nullptr;
    QLabel* roomIdLabel = nullptr;
    QLabel* aboutLogoLabel = nullptr;
    QLabel* aboutVXNameLabel = nullptr;
    QLabel* aboutVersionLabel = nullptr;
    QLabel* aboutCopyrightLabel1 = nullptr;
    QLabel* aboutCopyrightLabel2 = nullptr;
    QLabel* aboutUrlLabel = nullptr;
    QPushButton* settingConfirmBtn = nullptr;
    QPushButton* settingCancelBtn = nullptr;

private:
    // Held by value, so its header has to be included above instead of a forward declaration.
    MovableFramelessWindowUtil<QWidget> drag;
};
