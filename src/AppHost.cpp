#include "AppHost.h"

#include "LiveMainWindow.h"
#include "LoginWindow.h"
#include "UpdateManager.h"

AppHost::AppHost()
{
    // The sign-in window exists (and fetches the server time) before the update check, whose
    // reply is what shows it.
    loginWindow = new LoginWindow(this);
    updateManager = new UpdateManager(loginWindow);
}

AppHost::~AppHost()
{
    delete loginWindow;
    delete liveMainWindow;
    delete updateManager;
}
