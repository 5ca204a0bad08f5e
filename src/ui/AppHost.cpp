/*
 * Creates, shows and deletes the top-level windows, and keeps the function that puts the crash
 * handler back. That function is shared by the whole program and may be set before an AppHost
 * exists; until it is set, reinstalling does nothing.
 */
#include "AppHost.h"

#include "HttpManager.h"
#include "LiveMainWindow.h"
#include "LoginWindow.h"
#include "SToast.h"
#include "UpdateManager.h"

#include <QCoreApplication>

namespace {
std::function<void()>& crashHandlerInstaller()
{
    // Made on first use, so it does not depend on the order in which static objects are set up.
    static std::function<void()> installer;
    return installer;
}
} // namespace

void AppHost::setCrashHandlerInstaller(std::function<void()> installer)
{
    crashHandlerInstaller() = std::move(installer);
}

void AppHost::reinstallCrashHandler()
{
    if (crashHandlerInstaller())
        crashHandlerInstaller()();
}

void AppHost::quitApplication()
{
    QCoreApplication::quit();
}

void AppHost::showStudio()
{
    if (!liveMainWindow)
        liveMainWindow = new LiveMainWindow(this, nullptr);
    liveMainWindow->showMain();
}

void AppHost::showSignIn()
{
    if (loginWindow)
        loginWindow->show();
}

void AppHost::restoreCrashHandler()
{
    reinstallCrashHandler();
}

AppHost::AppHost()
{
    HttpManager::setNetworkNoticeHook([](const QString& text, int durationMs) {
        SToast::getInstance()->setMessageVDuration(text, durationMs);
    });
    // The sign-in window exists (and fetches the server time) before the update check, whose
    // reply is what shows it.
    loginWindow = new LoginWindow(this);
    updateManager = new UpdateManager(loginWindow);
}

AppHost::~AppHost()
{
    delete loginWindow;
    // Still null if showStudio was not called; deleting null does nothing.
    delete liveMainWindow;
    delete updateManager;
}
