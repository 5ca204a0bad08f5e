// Test-only program: the start-up windows (AppHost) in a process of their own, taking every
// update offered by pressing the download button. Ending with the installer started exits 0;
// any other end of the event loop exits 3.
#include "AppHost.h"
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
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (host.updateManager->isVisible()) {
            poll.stop();
            host.updateManager->findChild<QPushButton*>("sureUpdateBtn")->click();
        }
    });
    poll.start(20);
    // Bounded: a run that neither installs nor fails within this time is a failure too.
    QTimer::singleShot(20000, &app, [&] { app.exit(4); });
    const int rc = app.exec();
    return rc == 4 ? 4 : 3;
}
