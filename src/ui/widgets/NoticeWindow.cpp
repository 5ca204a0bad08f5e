/*
 * Shows a short notice without making the caller wait. The form is built once with fixed
 * positions, and showNotice rearranges the same widgets for its texts and buttons, so each layout
 * has to undo what an earlier one moved or hid. The three buttons just close the window; which one
 * was pressed is not reported.
 */
#include "NoticeWindow.h"

#include <QIcon>
#include <QLabel>
#include <QPushButton>

namespace {
// Form geometry.
const QRect kHeadRect(0, 0, 300, 36);
// This and the close button's rectangle are relative to the head bar; the ones after them are
// relative to the window.
const QRect kHeadLabelRect(10, 10, 76, 17);
const QRect kCloseRect(271, 10, 15, 15);
const QRect kSureRect(70, 130, 64, 30);
const QRect kCancelRect(171, 130, 64, 30);
const QRect kLine1Rect(20, 55, 260, 18);
const QRect kLine2Rect(20, 90, 260, 18);
} // namespace

NoticeWindow::NoticeWindow() : QMainWindow(nullptr)
{
    // Must run first: it creates the buttons connected below and clears the title that is set
    // next.
    setupForm();
    setWindowIcon(QIcon(QStringLiteral("./images/logo.png")));
    setWindowTitle(QStringLiteral("VX直播伴侣"));
    setWindowFlags(Qt::FramelessWindowHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowStaysOnTopHint);
    setWindowModality(Qt::ApplicationModal);

    for (QPushButton* button : {mCloseBtn, mSureBtn, mCancelBtn}) {
        // Closing only hides the window, as delete-on-close is not set, so the same object can
        // show the next notice.
        connect(button, &QPushButton::clicked, this, [this] { close(); });
        button->setCursor(Qt::PointingHandCursor);
    }
}

NoticeWindow::~NoticeWindow() = default;

void NoticeWindow::setupForm()
{
    setObjectName(QStringLiteral("noticeWindow"));
    resize(300, 180);
    setWindowTitle(QString());

    mHeadWidget = new QWidget(this);
    mHeadWidget->setObjectName(QStringLiteral("noticeHeadWidget"));
    mHeadWidget->setGeometry(kHeadRect);

    mHeadLabel = new QLabel(QStringLiteral("温馨提示"), mHeadWidget);
    mHeadLabel->setObjectName(QStringLiteral("noticeHeadLabel"));
    mHeadLabel->setGeometry(kHeadLabelRect);

    mCloseBtn = new QPushButton(mHeadWidget);
    mCloseBtn->setObjectName(QStringLiteral("closeNoticeBtn"));
    mCloseBtn->setGeometry(kCloseRect);

    mSureBtn = new QPushButton(QStringLiteral("确定"), this);
    mSureBtn->setObjectName(QStringLiteral("noticeSureBtn"));
    mSureBtn->setGeometry(kSureRect);

    mCancelBtn = new QPushButton(QStringLiteral("取消"), this);
    mCancelBtn->setObjectName(QStringLiteral("noticeCancelBtn"));
    mCancelBtn->setGeometry(kCancelRect);

    mLine1Label = new QLabel(QStringLiteral("确定删除此窗口吗？"), this);
    mLine1Label->setObjectName(QStringLiteral("notice1Label"));
    mLine1Label->setGeometry(kLine1Rect);
    mLine1Label->setAlignment(Qt::AlignCenter);

    mLine2Label = new QLabel(QStringLiteral("确定删除此窗口吗？"), this);
    mLine2Label->setObjectName(QStringLiteral("notice2Label"));
    mLine2Label->setGeometry(kLine2Rect);
    mLine2Label->setAlignment(Qt::AlignCenter);
}

// A notice still on screen is overwritten, not queued.
void NoticeWindow::showNotice(const QString& line1, const QString& line2, bool keepCancel)
{
    mLine1Label->setText(line1);
    if (line2.isEmpty()) {
        mLine2Label->hide();
        const int headHeight = mHeadWidget->height();
        // Centres the line between the head bar and the buttons: 36 + (130 - 36 - 18) / 2 = 74.
        const int y = headHeight + (mSureBtn->y() - headHeight - mLine1Label->height()) / 2;
        mLine1Label->move(mLine1Label->x(), y);
    } else {
        // Back to y 55, since an earlier one-line notice may have left the label at 74.
        mLine1Label->move(kLine1Rect.topLeft());
        mLine2Label->move(kLine2Rect.topLeft());
        mLine2Label->show();
        mLine2Label->setText(line2);
    }
    if (!keepCancel) {
        mCancelBtn->hide();
        // With a width of 300 and a button of 64 this gives x = 118; the height stays as it was.
        mSureBtn->move((width() - mSureBtn->width()) / 2, mSureBtn->y());
    } else {
        mSureBtn->move(kSureRect.topLeft());
        mCancelBtn->show();
    }
    show();
}

void NoticeWindow::mousePressEvent(QMouseEvent* event)
{
    mMoveUtil.onMousePress(this, rect(), event);
}

void NoticeWindow::mouseReleaseEvent(QMouseEvent* event)
{
    mMoveUtil.onMouseRelease(event);
}

void NoticeWindow::mouseMoveEvent(QMouseEvent* event)
{
    mMoveUtil.onMouseMove(this, event);
}
