// Main window: the settings and camera windows it opens. Each is created on first use; whichever
// way it closes (its own buttons, the system's close command, this window going away) it tells
// studioWindowClosed, which clears the pointer, so the next press builds a new one.
#include "LiveMainWindow.h"

#include "CameraSettingWindow.h"
#include "SettingWindow.h"

void LiveMainWindow::openSettingWindow()
{
    if (!mSettingWindow)
        mSettingWindow = new SettingWindow(this);
    mSettingWindow->show();
}

void LiveMainWindow::cameraSrcBtnClicked()
{
    if (!mCameraSettingWindow)
        mCameraSettingWindow = new CameraSettingWindow(this, nullptr);
    mCameraSettingWindow->show();
}

int LiveMainWindow::cameraFlipFlags()
{
    return mCameraFlipFlags;
}

void LiveMainWindow::setCameraFlipFlags(int flags)
{
    mCameraFlipFlags = flags;
}

void LiveMainWindow::studioWindowClosed(QWidget* window)
{
    if (window == mSettingWindow)
        mSettingWindow = nullptr;
    if (window == mCameraSettingWindow)
        mCameraSettingWindow = nullptr;
}
