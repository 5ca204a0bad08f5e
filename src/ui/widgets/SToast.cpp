/*
 * Shows one message at a time by animating the window's opacity. setMessageVDuration starts the
 * fade-in and the display timer together; the timer leads to timeOver, which starts the fade-out,
 * and the end of that closes the window. One animation object serves both directions, so its
 * finished signal is connected only for the fade-out.
 */
#include "SToast.h"

#include <QFont>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPropertyAnimation>
#include <QScreen>
#include <QVBoxLayout>

namespace {
constexpr int kWidth = 200;
constexpr int kHeight = 100;
constexpr int kFadeMs = 1500;
constexpr double kShownOpacity = 0.8;
} // namespace

QAtomicPointer<SToast> SToast::sInstance;
QMutex SToast::sMutex;

SToast* SToast::getInstance()
{
    SToast* p = sInstance.loadAcquire();
    if (p) {
        return p;
    }
    // Checked again under the lock, since another thread may have created the toast in the
    // meantime. The first call builds a widget, so it has to come from the GUI thread.
    QMutexLocker lock(&sMutex);
    p = sInstance.loadAcquire();
    if (!p) {
        p = new SToast();
        sInstance.testAndSetOrdered(nullptr, p);
    }
    return p;
}

SToast::SToast() : QWidget(nullptr), mAnimation(new QPropertyAnimation(this, "windowOpacity", this))
{
    setWindowOpacity(0.0);
    setAttribute(Qt::WA_TranslucentBackground);
    setWindowFlags(Qt::CustomizeWindowHint | Qt::FramelessWindowHint | Qt::Tool |
                   Qt::WindowStaysOnTopHint);
    setStyleSheet(QStringLiteral("background: black;color: white;border-radius: 5px;"));
    setFixedSize(kWidth, kHeight);

    // Placed once, in the middle of the screen the toast belongs to (the primary one while hidden);
    // only the screen's size counts, not its origin.
    QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
    if (screen) {
        const QRect area = screen->geometry();
        // A screen of 1920 by 1080 gives the position 860, 490.
        move((area.width() - kWidth) / 2, (area.height() - kHeight) / 2);
    }

    mLabel = new QLabel(this);
    mLabel->setFont(QFont(QStringLiteral("宋体"), 16));
    mLabel->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    mLabel->adjustSize();
    mLabel->setWordWrap(true);
    mLabel->setMargin(4);

    mHLayout = new QHBoxLayout();
    mVLayout = new QVBoxLayout();
    mVLayout->addWidget(mLabel, 0);
    mVLayout->setAlignment(Qt::AlignCenter);
    mHLayout->addLayout(mVLayout, 0);
    mHLayout->setAlignment(Qt::AlignCenter);
    setLayout(mHLayout);

    connect(&mTimer, &QTimer::timeout, this, &SToast::timeOver);
}

SToast::~SToast() = default;

void SToast::setMessageVDuration(const QString& msg, int msecDisplayTime)
{
    show();
    mLabel->setText(msg);
    mDisplayTime = msecDisplayTime;

    // A message arriving during a fade-out must not be closed when its own fade-in ends.
    disconnect(mAnimation, &QPropertyAnimation::finished, this, &SToast::fadeInAnimationFinished);
    mAnimation->stop();
    mAnimation->setDuration(kFadeMs);
    mAnimation->setStartValue(0.0);
    mAnimation->setEndValue(kShownOpacity);
    mAnimation->start(QAbstractAnimation::KeepWhenStopped);

    // Counted from the start of the fade-in: with 2500 ms the text stands at opacity 0.8 for about
    // 1000 ms and is gone after about 4000. Starting a running timer restarts it, so a new message
    // gets its whole time.
    mTimer.start(mDisplayTime);
}

void SToast::setMessageVDuration(const QString& msg)
{
    setMessageVDuration(msg, 2500);
}

void SToast::timeOver()
{
    // The timer repeats by default and would otherwise start the fade-out again.
    mTimer.stop();
    connect(mAnimation, &QPropertyAnimation::finished, this, &SToast::fadeInAnimationFinished,
            Qt::UniqueConnection);
    mAnimation->stop();
    mAnimation->setDuration(kFadeMs);
    mAnimation->setStartValue(kShownOpacity);
    mAnimation->setEndValue(0.0);
    mAnimation->start(QAbstractAnimation::KeepWhenStopped);
}

// Runs at the end of the fade-out. The connection is removed so that the next fade-in does not
// close the toast; the opacity is left at 0, ready for the next show().
void SToast::fadeInAnimationFinished()
{
    disconnect(mAnimation, &QPropertyAnimation::finished, this, &SToast::fadeInAnimationFinished);
    close();
}

void SToast::paintEvent(QPaintEvent* event)
{
    Q_UNUSED(event);
}
