// Test-only program: the studio in a process of its own, closed by its close button while idle.
// Arguments: "notice" keeps a notice box open at the close; "noarchive" removes the media log
// first, so that no archive can be made. Prints "hidden" when the window was hidden by the click
// itself. Exits 0 when the event loop ended by itself, 4 when it had to be stopped after 20 s.
#include "AppHost.h"
#include "BleLog.h"
#include "LiveMainWindow.h"
#include "NoticeWindow.h"
#include "PathManager.h"

#include <QApplication>
#include <QFile>
#include <QPushButton>
#include <QTimer>

#include <cstdio>
#include <cstring>
#include <unistd.h>

int main(int argc, char* argv[])
{
    bool notice = false, noArchive = false;
    for (int i = 1; i < argc; ++i) {
        notice = notice || strcmp(argv[i], "notice") == 0;
        noArchive = noArchive || strcmp(argv[i], "noarchive") == 0;
    }
    QApplication app(argc, argv);
    gLogger->setLogDir(QString::fromStdString(PathManager::getLogDir()));
    gLogger->setFileOutput(true);
    AppHost host;
    host.liveMainWindow = new LiveMainWindow(&host, nullptr);
    host.liveMainWindow->show();

    QTimer::singleShot(300, [&] {
        if (notice)
            NoticeWindow::getInstance()->showNotice(QStringLiteral("open"), QString(), false);
        if (noArchive)
            QFile::remove(QString::fromStdString(PathManager::getObsLogFilePath()));
        host.liveMainWindow->findChild<QPushButton*>(QStringLiteral("mainWinCloseBtn"))->click();
        if (!host.liveMainWindow->isVisible())
            printf("hidden\n");
        fflush(stdout);
    });
    // Bounded: a close road that never ends the loop is a failure.
    QTimer::singleShot(20000, &app, [&] { app.exit(4); });
    const int rc = app.exec();
    fflush(stdout);
    // Without exit handlers: libobs's graphics thread may still be drawing (see tests/vxmedia).
    _exit(rc);
}
