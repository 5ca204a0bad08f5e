/*
 * Reports live time in a loop: the timer sends a report, and its reply updates the counters and
 * either restarts the timer or ends the broadcast through the host. Seconds of failed reports
 * accumulate and are added to later ones until a reply clears them. Replies carry no identity, so
 * two counters decide which of them belong to a broadcast that is already over.
 */
#include "LiveTimeProcess.h"

#include "BleLog.h"
#include "ServerClock.h"
#include "WebApi.h"

#include <ctime>

LiveTimeProcess::LiveTimeProcess(LiveTimeHost* host) : LiveTimeProcess(host, Environment{}) {}

LiveTimeProcess::LiveTimeProcess(LiveTimeHost* host, Environment env)
    : QObject(nullptr), mLastUploadTime(static_cast<int64_t>(time(nullptr))), mHost(host),
      mEnv(std::move(env))
{
    connect(&mTimer, SIGNAL(timeout()), this, SLOT(onTimeout()));
}

LiveTimeProcess::~LiveTimeProcess() = default;

int64_t LiveTimeProcess::now() const
{
    return mEnv.serverNow ? mEnv.serverNow() : getServerTimestamp();
}

void LiveTimeProcess::restartTimer()
{
    // The override changes only how often the timer fires; the reported seconds still come from
    // mSaveTimeInterval.
    mTimer.start(mEnv.timerPeriodMs > 0 ? mEnv.timerPeriodMs : mSaveTimeInterval);
}

void LiveTimeProcess::startUploadLiveTime()
{
    // mPending and mStale are left alone: replies owed to the previous broadcast may still arrive
    // and must be discarded by count.
    mSaveTimeInterval = kSaveTimeInterval;
    restartTimer();
    mFailedTime = 0;
    // A broadcast that ended on its fourth failure must not end the next one at its first.
    mFailedTimes = 0;
    mLastUploadTime = now();
}

void LiveTimeProcess::stopUploadLiveTime()
{
    if (mTimer.isActive())
        mTimer.stop();
    // Assigned rather than added, since mPending still includes replies that were stale before.
    // With two reports in flight, the next two replies are dropped.
    mStale = mPending;
    // Seconds since the last counted reply plus those that failed: 7 s after a first failure gives
    // 7 + 15 = 22.
    const int validTime = static_cast<int>((now() - mLastUploadTime) + mFailedTime);
    LOG_INFO("the last upload live time=%d", validTime);
    WebApi::saveLiveTime(validTime, true, nullptr);
    mFailedTime = 0;
}

void LiveTimeProcess::onTimeout()
{
    // After two failures in a row the report carries 15 + 30 = 45 seconds.
    int seconds = mSaveTimeInterval / 1000;
    if (mFailedTime > 0)
        seconds += mFailedTime;
    ++mPending;
    WebApi::saveLiveTime(seconds, false, this);
}

void LiveTimeProcess::endBroadcast(const QString& notice)
{
    if (mTimer.isActive())
        mTimer.stop();
    // Timer and stale count are settled before the host is called, so replies still in flight
    // cannot end the broadcast a second time.
    mStale = mPending;
    if (mHost) {
        mHost->stopLiveHard();
        mHost->showLiveTimeNotice(notice);
    }
}

void LiveTimeProcess::onSaveLiveTime(int code, const std::string& msg)
{
    if (mPending > 0)
        --mPending;
    if (mStale > 0) {
        --mStale;
        LOG_INFO("saveLiveTime response code=%d after the final report, not used", code);
        return;
    }
    LOG_INFO("saveLiveTime response code=%d, msg=%s", code, msg.c_str());
    switch (code) {
    case 200:
        mFailedTime = 0;
        mFailedTimes = 0;
        mLastUploadTime = now();
        mSaveTimeInterval = kSaveTimeInterval;
        restartTimer();
        return;
    case -1139:
        LOG_ERROR("upload live time too large,code=%d,mFailedTime=%d, time too large", code,
                  mFailedTime);
        mFailedTime = 0;
        mFailedTimes = 0;
        restartTimer();
        return;
    case -17:
        mFailedTime = 0;
        mFailedTimes = 0;
        LOG_ERROR("user not login when upload livetime");
        endBroadcast(QStringLiteral("用户未登录,请登录后重新开播"));
        return;
    case -1135:
        mFailedTime = 0;
        mFailedTimes = 0;
        LOG_ERROR("program not live when upload livetime");
        endBroadcast(QStringLiteral("节目已停播,请重新开播!"));
        return;
    default:
        // The failed period moves into mFailedTime while mLastUploadTime advances to now, so the
        // final report does not count it twice.
        mFailedTime += mSaveTimeInterval / 1000;
        mFailedTimes += 1;
        mLastUploadTime = now();
        LOG_ERROR("upload live time error,code=%d,msg=%s,failedTimes=%d,failedTime=%d", code,
                  msg.c_str(), mFailedTimes, mFailedTime);
        // Three failures in a row restart the timer; the fourth ends the broadcast.
        if (mFailedTimes < kMaxFailedTimes) {
            restartTimer();
            return;
        }
        endBroadcast(QStringLiteral("提交时长失败，请检查网络!"));
        return;
    }
}
