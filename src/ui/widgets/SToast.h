#pragma once

#include <QAtomicPointer>
#include <QMutex>
#include <QTimer>
#include <QWidget>

class QHBoxLayout;
class QLabel;
class QPropertyAnimation;
class QVBoxLayout;

// The process-wide fading message: fades in for 1500 ms to opacity 0.8, stays for the display
// time, fades out for 1500 ms and hides. Never deleted; every message reuses it.
class SToast : public QWidget
{
    Q_OBJECT

public:
    static SToast* getInstance();
    ~SToast() override;

public slots:
    void setMessageVDuration(const QString& msg, int msecDisplayTime);
    void setMessageVDuration(const QString& msg); // shown for 2500 ms
    void timeOver();
    void fadeInAnimationFinished();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    SToast();

    QHBoxLayout* mHLayout = nullptr;
    QVBoxLayout* mVLayout = nullptr;
    QLabel* mLabel = nullptr;
    int mDisplayTime = 2500;
    QTimer mTimer;
    QPropertyAnimation* mAnimation = nullptr;

    static QAtomicPointer<SToast> sInstance;
    static QMutex sMutex;
};
