#pragma once

// What the main window asks of the object that owns it (AppHost).
class StudioOwner
{
public:
    virtual ~StudioOwner() = default;

    // Ends the Qt event loop, after which main() finishes.
    virtual void quitApplication() = 0;
    // Shows the sign-in window again after the host signed out.
    virtual void showSignIn() = 0;
    // The media library has started and may have put its own crash handler in place of the
    // program's.
    virtual void restoreCrashHandler() = 0;
};
