/*
 * Blocks the caller without freezing the interface: showMsgBox builds a box on the heap, shows it
 * and runs a nested event loop until the window closes. The button slots store the answer and
 * close the window, and closeEvent is the one place that ends the loop. The answer travels in a
 * member; the loop's exit code is ignored.
 */
#include "MsgBoxDialog.h"

#include <QCloseEvent>
#include <QEventLoop>
#include <QIcon>
#include <QLabel>
#include <QPushButton>

MsgBoxDialog::MsgBoxDialog(QWidget* parent) : QMainWindow(parent)
{
    setupUi();
    // Qt::Window keeps the box a top-level window although it has a parent; the parent still
    // matters, because window modality blocks input to it.
    setWindowFlags(windowFlags() | Qt::FramelessWindowHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::Window);
    setWindowIcon(QIcon(QStringLiteral("./images/logo.png")));
    setWindowTitle(QStringLiteral("VX直播伴侣"));
    setWindowModality(Qt::WindowModal);
    connect(noticeSureBtn, &QPushButton::clicked, this, &MsgBoxDialog::sureBtnClicked);
    connect(noticeCancelBtn, &QPushButton::clicked, this, &MsgBoxDialog::cancelBtnClicked);
    connect(closeNoticeBtn, &QPushButton::clicked, this, &MsgBoxDialog::cancelBtnClicked);
}

MsgBoxDialog::~MsgBoxDialog()
{
    delete eventLoop;
}

void MsgBoxDialog::setupUi()
{
    setObjectName(QStringLiteral("msgBoxDialog"));
    resize(350, 180);

    noticeHeadWidget = new QWidget(this);
    noticeHeadWidget->setObjectName(QStringLiteral("noticeHeadWidget"));
    noticeHeadWidget->setGeometry(0, 0, 350, 36);

    noticeHeadLabel = new QLabel(QStringLiteral("温馨提示"), noticeHeadWidget);
    noticeHeadLabel->setObjectName(QStringLiteral("noticeHeadLabel"));
    noticeHeadLabel->setGeometry(10, 10, 76, 17);

    closeNoticeBtn = new QPushButton(noticeHeadWidget);
    closeNoticeBtn->setObjectName(QStringLiteral("closeNoticeBtn"));
    closeNoticeBtn->setGeometry(321, 10, 15, 15);

    notice2Label = new QLabel(this);
    notice2Label->setObjectName(QStringLiteral("notice2Label"));
    notice2Label->setGeometry(20, 70, 310, 18);
    notice2Label->setAlignment(Qt::AlignCenter);

    noticeSureBtn = new QPushButton(QStringLiteral("确定"), this);
    noticeSureBtn->setObjectName(QStringLiteral("noticeSureBtn"));
    noticeSureBtn->setGeometry(100, 130, 64, 30);

    noticeCancelBtn = new QPushButton(QStringLiteral("取消"), this);
    noticeCancelBtn->setObjectName(QStringLiteral("noticeCancelBtn"));
    noticeCancelBtn->setGeometry(196, 130, 64, 30);
}

// An empty title keeps the one set by the constructor. Other events go on being handled during the
// wait, so the caller's state may have changed when this returns.
int MsgBoxDialog::showMsgBox(QWidget* parent, const QString& message, const QString& title)
{
    auto* box = new MsgBoxDialog(parent);
    box->notice2Label->setText(message);
    if (!title.isEmpty())
        box->setWindowTitle(title);
    box->show();
    box->eventLoop = new QEventLoop;
    box->eventLoop->exec();
    // Read before the delete, which takes the member and the event loop with it.
    const int result = box->result;
    delete box;
    return result;
}

void MsgBoxDialog::sureBtnClicked()
{
    result = 1;
    close();
}

void MsgBoxDialog::cancelBtnClicked()
{
    result = 2;
    close();
}

void MsgBoxDialog::closeEvent(QCloseEvent* event)
{
    // exit() only marks the loop as ending; showMsgBox goes on, and deletes the box, after the
    // handler that closed it has returned.
    if (eventLoop)
        eventLoop->exit(0);
    event->accept();
}

void MsgBoxDialog::mousePressEvent(QMouseEvent* event)
{
    dragUtil.onMousePress(this, rect(), event);
}

void MsgBoxDialog::mouseMoveEvent(QMouseEvent* event)
{
    dragUtil.onMouseMove(this, event);
}

void MsgBoxDialog::mouseReleaseEvent(QMouseEvent* event)
{
    dragUtil.onMouseRelease(event);
}
