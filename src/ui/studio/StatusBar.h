#pragma once

#include "StatusBarHost.h"
#include "StatusFormat.h"

#include <QObject>
#include <QTimer>

#include <cstdint>
#include <functional>

class QLabel;
struct os_cpu_usage_info;

// Fills the main window's statistics labels once a second (CPU, frame rate, bit rate, dropped
// frames, memory, broadcast duration) and logs the machine's figures at most every 120 seconds.
// Not a widget: it writes into the window's labels. Interface thread only.
class StatusBar : public QObject
{
    Q_OBJECT

public:
    // clock: seconds since the epoch for the log-line spacing (time(NULL) when empty).
    explicit StatusBar(StatusBarHost* window, std::function<int64_t()> clock = {});
    ~StatusBar() override;

    void updateStatusBar();
    void stop();
    // The figures of the last refresh.
    const StatusSample& lastSample() const { return mLast; }

public slots:
    void timerTimeOut();

private:
    static constexpr int kPeriodMs = 1000;
    static constexpr int64_t kStatusLogSeconds = 120;

    int64_t now() const;

    StatusBarHost* mMainWindow = nullptr;
    QTimer mTimer;
    os_cpu_usage_info* mCpuInfo = nullptr;
    int64_t mLastStatusLogTime = 0;

    std::function<int64_t()> mClock;
    StatusSample mLast;
    QLabel* mCpuLabel = nullptr;
    QLabel* mFpsLabel = nullptr;
    QLabel* mRateLabel = nullptr;
    QLabel* mDroppedLabel = nullptr;
    QLabel* mMemoryLabel = nullptr;
    QLabel* mLiveTimeLabel = nullptr;
};
