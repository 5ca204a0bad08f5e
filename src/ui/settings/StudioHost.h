#pragma once

#include <QString>

#include <string>

class QWidget;

// What the settings and camera windows ask of the window that opened them (the main window).
// The windows hold a plain pointer to it; when the host is also a QObject they close themselves
// as it is destroyed, so they never reach a host that is gone.
class StudioHost
{
public:
    virtual ~StudioHost() = default;

    // True while the host is not idle (requesting, starting or live).
    virtual bool isLiving() const = 0;
    // The camera's name as the host shows it.
    virtual void setCameraName(const QString& name) = 0;
    // Rebuilds the source row of `key` (kind 1: camera).
    virtual void addSourceToList(const std::string& key, const std::string& name, int kind) = 0;
    // Mirroring chosen in the camera window during this run: 1 left-right, 2 up-down, 4 double.
    virtual int cameraFlipFlags() = 0;
    virtual void setCameraFlipFlags(int flags) = 0;
    // The settings or camera window `window` is closing, by whatever road, and is deleted next:
    // the host forgets its pointer to it.
    virtual void studioWindowClosed(QWidget* window) = 0;
};
