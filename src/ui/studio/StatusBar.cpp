/*
 * Samples the machine and stream figures on a timer and writes them as text into labels found in
 * the host window. Each tick runs updateStatusBar, which fills one StatusSample, logs it now and
 * then, keeps it for lastSample and has formatStatus turn it into texts. The labels must already
 * exist when the object is constructed, because they are looked up only then.
 */
#include "StatusBar.h"

#include "BleLog.h"

#include <QLabel>

#include <obs.h>
#include <util/platform.h>
#include <vxmedia.h>

#include <ctime>

StatusBar::StatusBar(StatusBarHost* window, std::function<int64_t()> clock)
    : QObject(nullptr), mMainWindow(window), mClock(std::move(clock))
{
    // Starts the spacing at construction, so the first status line is logged after 120 seconds,
    // not on the first tick.
    mLastStatusLogTime = now();
    mCpuInfo = os_cpu_usage_info_start();
    // A host that is not a widget leaves all the label pointers null; updateStatusBar then still
    // samples and logs but writes no text.
    if (auto* widget = dynamic_cast<QWidget*>(window)) {
        mCpuLabel = widget->findChild<QLabel*>(QStringLiteral("cpuLabel"));
        mFpsLabel = widget->findChild<QLabel*>(QStringLiteral("fpsLabel"));
        mRateLabel = widget->findChild<QLabel*>(QStringLiteral("rateLabel"));
        mDroppedLabel = widget->findChild<QLabel*>(QStringLiteral("droppedRateLabel"));
        mMemoryLabel = widget->findChild<QLabel*>(QStringLiteral("memoryLabel"));
        mLiveTimeLabel = widget->findChild<QLabel*>(QStringLiteral("liveTimeLabel"));
    }
    connect(&mTimer, SIGNAL(timeout()), this, SLOT(timerTimeOut()));
    mTimer.start(kPeriodMs);
}

StatusBar::~StatusBar()
{
    // The timer is stopped before the CPU handle is released, since a tick would query that
    // handle.
    stop();
    os_cpu_usage_info_destroy(mCpuInfo);
}

int64_t StatusBar::now() const
{
    return mClock ? mClock() : static_cast<int64_t>(time(nullptr));
}

void StatusBar::timerTimeOut()
{
    mTimer.start(kPeriodMs);
    updateStatusBar();
}

void StatusBar::stop()
{
    if (mTimer.isActive())
        mTimer.stop();
}

void StatusBar::updateStatusBar()
{
    StatusSample s;
    s.cpu = os_cpu_usage_info_query(mCpuInfo);

    const bool living = mMainWindow && mMainWindow->isLiving();
    if (living)
        core_get_stream_fps(&s.fps);
    else
        s.fps = static_cast<int>(obs_get_active_fps());
    // A negative stream rate is replaced by OBS's own frame rate.
    if (s.fps < 0)
        s.fps = static_cast<int>(obs_get_active_fps());

    core_get_stream_bitrate(&s.kbps);
    core_get_stream_dropframes_rate(&s.dropped, &s.dropRate);
    s.memory = systemMemoryLoad();

    const int64_t t = now();
    // With the last line at 1000, the next is written by the first refresh at 1120 or later.
    if (t - mLastStatusLogTime >= kStatusLogSeconds) {
        LOG_INFO("Machine status:cpu:%f,fps:%d,memory:%d,totalDropped:%d,dropRate:%f", s.cpu, s.fps,
                 s.memory, s.dropped, s.dropRate);
        mLastStatusLogTime = t;
    }
    s.liveSeconds = mMainWindow ? mMainWindow->liveDuration() : 0;
    mLast = s;

    const StatusTexts texts = formatStatus(s);
    // The array points into texts, which therefore has to stay alive until the loop ends.
    const std::pair<QLabel*, const QString*> out[] = {
        {mCpuLabel, &texts.cpu},       {mFpsLabel, &texts.fps},
        {mRateLabel, &texts.rate},     {mDroppedLabel, &texts.dropped},
        {mMemoryLabel, &texts.memory}, {mLiveTimeLabel, &texts.liveTime}};
    for (const auto& [label, text] : out)
        if (label)
            label->setText(*text);
}
