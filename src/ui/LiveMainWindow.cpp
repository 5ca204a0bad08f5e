/*
 * Sets the main window's name, icon, title and starting size; the window stays hidden until
 * showMain is called.
 */
#include "LiveMainWindow.h"

#include <QIcon>

LiveMainWindow::LiveMainWindow(AppHost* appHost, QWidget* parent)
    : QMainWindow(parent), appHost(appHost)
{
    setObjectName(QStringLiteral("liveMainWindow"));
    setWindowIcon(QIcon(QStringLiteral("./images/logo.png")));
    setWindowTitle(QStringLiteral("VX直播伴侣"));
    resize(1000, 640);
}

void LiveMainWindow::showMain()
{
    show();
}
