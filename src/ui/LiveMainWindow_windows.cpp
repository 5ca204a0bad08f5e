// Main window: the settings and camera windows it opens. Each is created on first use and
// clears its pointer here (mSettingWindow, mCameraSettingWindow) when it closes.
#include "LiveMainWindow.h"

#include "BleLog.h"

void LiveMainWindow::openSettingWindow()
{
    // The settings window is not part of this build yet.
    LOG_INFO("settings window requested");
}

void LiveMainWindow::cameraSrcBtnClicked()
{
    // The camera window is not part of this build yet.
    LOG_INFO("camera window requested");
}
