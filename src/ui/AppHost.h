#pragma once

class LoginWindow;
class LiveMainWindow;
class UpdateManager;

// Owner of the three top-level windows for the run of main(): the sign-in window and the update
// manager from the start, the main window from the first successful sign-in on.
class AppHost
{
public:
    AppHost();
    ~AppHost();
    AppHost(const AppHost&) = delete;
    AppHost& operator=(const AppHost&) = delete;

    LoginWindow* loginWindow = nullptr;
    LiveMainWindow* liveMainWindow = nullptr;
    UpdateManager* updateManager = nullptr;
};
