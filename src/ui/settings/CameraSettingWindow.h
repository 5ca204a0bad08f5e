#pragma once

#include "MovableFramelessWindowUtil.h"

#include <QMainWindow>

#include <map>
#include <string>

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class StudioHost;

// Chooses the camera of the broadcast scene (the source "camera", created when missing), its
// capture resolution and its mirroring. Frameless, on top, application-modal, deleted when
// closed. Changes act at once on the source; there is nothing to confirm.
class CameraSettingWindow : public QMainWindow
{
    Q_OBJECT
public:
    explicit CameraSettingWindow(StudioHost* mainWindow, QWidget* parent = nullptr);
    ~CameraSettingWindow() override;

public slots:
    void cameraBoxActived(int index);
    void resolutionBoxActived(int index);
    void sureBtnClicked();

protected:
    void closeEvent(QCloseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    void setupUi();
    void fillCameraList(const std::map<std::string, std::string>& cameras);
    std::string fillResolutionList(const std::string& cameraName, const std::string& saved,
                                   bool deviceChanged);
    void applyFlip(int kind);
    void connectFlip(QCheckBox* box, int kind);

    StudioHost* mainWindow;
    MovableFramelessWindowUtil<QMainWindow> drag;

public:
    // The form's widgets, named as in the form.
    QWidget* cameraSettingHeadWidget = nullptr;
    QLabel* cameraSettingHeadLabel = nullptr;
    QPushButton* closeCameraSettingBtn = nullptr;
    QLabel* cameraSelectLabel = nullptr;
    QComboBox* cameraCombox = nullptr;
    QLabel* resolutionSelectLabel = nullptr;
    QComboBox* resolutionCombox = nullptr;
    QPushButton* adjustQualityBtn = nullptr;
    QLabel* lensSettingLabel = nullptr;
    QCheckBox* leftRightTurnCheckbox = nullptr;
    QCheckBox* upDownTurnCheckbox = nullptr;
    QCheckBox* doubleMirrorCheckbox = nullptr;
    QPushButton* cameraSettingSureBtn = nullptr;
};
