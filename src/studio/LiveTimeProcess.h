#pragma once

#include "LiveTimeHost.h"
#include "OnSaveLiveTimeListener.h"

#include <QObject>
#include <QTimer>

#include <cstdint>
#include <functional>

// Tells the platform every 15 seconds how long the host has been live
// ("v1/program/save-live-time"), carries the seconds of failed reports into the next one, sends a
// final report on stop, and ends the broadcast when the platform says the host is signed out or the
// programme is over, or when four reports in a row fail. Interface thread only.
class LiveTimeProcess : public QObject, public OnSaveLiveTimeListener
{
    Q_OBJECT

public:
    // What the reporter needs from around it. A test hands in its own clock and a short timer
    // period; the seconds reported stay those of the product's 15-second period.
    struct Environment
    {
        std::function<int64_t()> serverNow; // getServerTimestamp when empty
        int timerPeriodMs = 0;              // mSaveTimeInterval when 0
    };

    explicit LiveTimeProcess(LiveTimeHost* host);
    LiveTimeProcess(LiveTimeHost* host, Environment env);
    ~LiveTimeProcess() override;

    void startUploadLiveTime();
    void stopUploadLiveTime();
    void onSaveLiveTime(int code, const std::string& msg) override;

    int failedTime() const { return mFailedTime; }
    int failedTimes() const { return mFailedTimes; }
    int64_t lastUploadTime() const { return mLastUploadTime; }
    bool isReporting() const { return mTimer.isActive(); }

public slots:
    void onTimeout();

private:
    static constexpr int kSaveTimeInterval = 15000;
    static constexpr int kMaxFailedTimes = 4;

    int64_t now() const;
    void restartTimer();
    void endBroadcast(const QString& notice);

    int mFailedTime = 0;
    int64_t mLastUploadTime = 0;
    int mFailedTimes = 0;
    int mSaveTimeInterval = kSaveTimeInterval;
    QTimer mTimer;
    LiveTimeHost* mHost = nullptr;

    Environment mEnv;
    // Periodic reports in flight, and how many of them belong to a broadcast already stopped:
    // their replies are not looked at.
    int mPending = 0;
    int mStale = 0;
};
