/*
 * Lays out a small window with a progress bar and moves it by the mouse. UpdateManager owns it,
 * feeds it through setProgress and decides when it is shown and closed; the window itself knows
 * nothing of the download.
 */
#include "DownloadProgressWindow.h"

#include <QIcon>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

DownloadProgressWindow::DownloadProgressWindow()
{
    setupUi();
    setWindowIcon(QIcon(QStringLiteral("./images/logo.png")));
    setWindowTitle(QStringLiteral("VX直播伴侣"));
    // Without a frame there is no title bar to drag, so the mouse handlers below do the moving.
    setWindowFlags(Qt::FramelessWindowHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowStaysOnTopHint);
    // The button is created and named but kept hidden, and nothing is connected to it.
    closeNoticeBtn->hide();
}

void DownloadProgressWindow::setupUi()
{
    setObjectName(QStringLiteral("downloadProgressWin"));
    resize(260, 152);

    noticeHeadWidget = new QWidget(this);
    noticeHeadWidget->setObjectName(QStringLiteral("noticeHeadWidget"));
    noticeHeadWidget->setGeometry(0, 0, 260, 36);

    noticeHeadLabel = new QLabel(QStringLiteral("VX直播伴侣"), noticeHeadWidget);
    noticeHeadLabel->setObjectName(QStringLiteral("noticeHeadLabel"));
    noticeHeadLabel->setGeometry(10, 10, 120, 17);

    closeNoticeBtn = new QPushButton(noticeHeadWidget);
    closeNoticeBtn->setObjectName(QStringLiteral("closeNoticeBtn"));
    closeNoticeBtn->setGeometry(241, 10, 15, 15);

    notice1Label = new QLabel(QStringLiteral("VX直播正在下载"), this);
    notice1Label->setObjectName(QStringLiteral("notice1Label"));
    notice1Label->setGeometry(20, 50, 215, 18);
    notice1Label->setAlignment(Qt::AlignCenter);

    downProgressBar = new QProgressBar(this);
    downProgressBar->setObjectName(QStringLiteral("downProgressBar"));
    downProgressBar->setGeometry(20, 90, 221, 23);
    // One hundred positions, 0 to 99, which is why setProgress subtracts one.
    downProgressBar->setRange(0, 99);
    downProgressBar->setValue(0);
}

// 1 to 100 percent lands on 0 to 99, so 50 sets 49 and 100 fills the bar. 0, a negative percent
// and 101 fall outside the range and change nothing.
void DownloadProgressWindow::setProgress(int percent)
{
    // QProgressBar ignores values outside its range, so unknown sizes leave the bar as it was.
    downProgressBar->setValue(percent - 1);
}

void DownloadProgressWindow::mousePressEvent(QMouseEvent* event)
{
    // Passing rect() offers the whole window as the area to drag by, not just the head strip.
    dragUtil.onMousePress(this, rect(), event);
}

void DownloadProgressWindow::mouseMoveEvent(QMouseEvent* event)
{
    dragUtil.onMouseMove(this, event);
}

void DownloadProgressWindow::mouseReleaseEvent(QMouseEvent* event)
{
    dragUtil.onMouseRelease(event);
}
