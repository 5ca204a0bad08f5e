#pragma once

#include "SignInHost.h"
#include "StudioOwner.h"

#include <functional>

class LoginWindow;
class LiveMainWindow;
class UpdateManager;

// Owner of the three top-level windows for the run of main(): the sign-in window and the update
// manager from the start, the main window from the first successful sign-in on.
class AppHost : public SignInHost, public StudioOwner
{
public:
    AppHost();
    ~AppHost() override;
    AppHost(const AppHost&) = delete;
    AppHost& operator=(const AppHost&) = delete;

    // Ends the Qt event loop, after which main() finishes.
    void quitApplication() override;
    // Makes the main window at the first sign-in and shows it.
    void showStudio() override;
    void showSignIn() override;
    void restoreCrashHandler() override;

    // Installs the program's crash handler again: the media library's start may have put its
    // own in place. The program layer provides it (this layer does not reach the platform).
    static void setCrashHandlerInstaller(std::function<void()> installer);
    static void reinstallCrashHandler();

    LoginWindow* loginWindow = nullptr;
    LiveMainWindow* liveMainWindow = nullptr;
    UpdateManager* updateManager = nullptr;
};
