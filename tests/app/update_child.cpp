// Test-only program: the start-up windows (AppHost) in a process of their own, taking every
// update offered by pressing the download button. Ending with the installer started exits 0;
// the sign-in window shown after the download (the package refused) exits 5; any other end of
// the event loop exits 3, and no end within 20 s exits 4.
#include "AppHost.h"
#include "LoginWindow.h"
#include "UpdateManager.h"

#include <QApplication>
#include <QPushButton>
#include <QTimer>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    AppHost host;
    QTimer poll;
    bool pressed = false;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!pressed && host.updateManager->isVisible()) {
            pressed = true;
            host.updateManager->findChild<QPushButton*>("sureUpdateBtn")->click();
        } else if (pressed && host.loginWindow->isVisible()) {
            // Whatever would start the installer has had its chance by now.
            poll.stop();
            QTimer::singleShot(500, &app, [&] { app.exit(5); });
        }
    });
    poll.start(20);
    // Bounded: a run that neither installs nor fails within this time is a failure too.
    QTimer::singleShot(20000, &app, [&] { app.exit(4); });
    const int rc = app.exec();
    return rc == 4 || rc == 5 ? rc : 3;
}
