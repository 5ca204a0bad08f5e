// Main window: going live and stopping. The decisions are LiveRoad's; this file carries out
// their steps with the web API, vxmedia, the reporter and the widgets.
#include "LiveMainWindow.h"

#include "BleLog.h"
#include "LiveRoad.h"
#include "LiveTimeProcess.h"
#include "NoticeWindow.h"
#include "ObsCoreWrapper.h"
#include "ThreadWorker.h"
#include "WebApi.h"

#include <QDebug>
#include <QPushButton>
#include <QStyle>
#include <QTimer>

#include <vxmedia.h>

#include <ctime>

namespace {
// The style sheet colours the button by its text ("结束直播" in red); Qt applies such rules
// only when the widget is polished again.
void restyle(QWidget* widget)
{
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
}
} // namespace

// Any state but Idle counts, so this is already true while the push address is being requested;
// liveDuration still returns 0 at that point. timerTimeOut uses it to decide whether a co-host
// poll is due.
bool LiveMainWindow::isLiving() const
{
    return mLiveState != LiveRoad::Idle;
}

int64_t LiveMainWindow::liveDuration() const
{
    if (mLiveState != LiveRoad::Living)
        return 0;
    // Whole seconds of wall-clock time since the StartReporter step set mLiveStartTime: a start at
    // 1000 read at 1065 gives 65.
    return static_cast<int64_t>(time(nullptr)) - mLiveStartTime;
}

void LiveMainWindow::liveBtnClicked()
{
    // Like the reply handlers below, this only hands LiveRoad the present state and the event.
    // mLiveState changes later, when a SetState step is carried out, so the decision is always
    // made on the state before the event.
    runLiveSteps(LiveRoad::liveButton(mLiveState));
}

void LiveMainWindow::onGetPushStream(int code, const std::string& msg, const std::string& url)
{
    // The address is not stored here: it reaches mPushStreamUrl only if LiveRoad answers with a
    // StoreUrl step.
    runLiveSteps(LiveRoad::pushStreamReply(mLiveState, code, msg, url));
}

void LiveMainWindow::onStartLive(int code, const std::string& msg)
{
    runLiveSteps(LiveRoad::startLiveReply(mLiveState, code, msg));
}

void LiveMainWindow::onStopLive(int code, const std::string& msg)
{
    runLiveSteps(LiveRoad::stopLiveReply(mLiveState, code, msg));
}

// Puts state and button back to Idle without asking LiveRoad. It sends no request and stops no
// stream, so a caller that needs those must have them done separately, as separate steps do in
// runLiveSteps.
void LiveMainWindow::resetLiveUi()
{
    mLiveState = LiveRoad::Idle;
    ui.liveBtn->setEnabled(true);
    ui.liveBtn->setText(LiveRoad::buttonText(LiveRoad::Idle));
    // Must follow setText, because the style rule is chosen by the text the button has when it is
    // polished.
    restyle(ui.liveBtn);
}

void LiveMainWindow::stopLiveHard()
{
    runLiveSteps(LiveRoad::hardStop(mLiveState));
}

void LiveMainWindow::showLiveTimeNotice(const QString& text)
{
    NoticeWindow::getInstance()->showNotice(text, QString(), false);
}

void LiveMainWindow::removeAgoraFilterAsync()
{
    // The filter is removed on a worker thread and the caller does not wait for it. The task
    // captures nothing, so it does not depend on this window still existing when it runs.
    ThreadWorker::getInstance()->addTask([] { removeAgoraFilter(); });
}

void LiveMainWindow::obsLiveCallbackSignal(ObsStreamCallbackInfo callbackInfo)
{
    qDebug() << callbackInfo.cbName.c_str() << callbackInfo.code << callbackInfo.data.c_str();
    LOG_INFO("obsCallbackSignal info:cbName=%s,code=%d,data=%s", callbackInfo.cbName.c_str(),
             callbackInfo.code, callbackInfo.data.c_str());
    // Only the stop event can change the live state. The two reconnect events are just printed, so
    // a dropped and restored connection leaves mLiveState and the button as they were.
    if (callbackInfo.cbName == "OBSStopStreaming")
        streamStoped(callbackInfo.code, callbackInfo.data.c_str());
    else if (callbackInfo.cbName == "OBSOutputReconnect" ||
             callbackInfo.cbName == "OBSOutputReconnectSuccess")
        qDebug() << callbackInfo.cbName.c_str();
}

void LiveMainWindow::streamStoped(int code, const char* data)
{
    // A null data becomes empty text, so LiveRoad is never handed a null pointer.
    runLiveSteps(LiveRoad::streamStopped(mLiveState, code, data ? data : ""));
}

// Carries out the steps strictly in list order, and later ones may rely on earlier ones:
// StartStream reads the address that StoreUrl saved. A step that only sends a request does not
// hold up the rest of the list.
void LiveMainWindow::runLiveSteps(const std::vector<LiveRoad::Step>& steps)
{
    using LiveRoad::Step;
    for (const Step& step : steps) {
        // The meaning of step.value depends on the kind: a live state for SetState, a delay in
        // milliseconds for RequestPushStreamLater.
        switch (step.kind) {
        case Step::SetState:
            if (step.value == LiveRoad::Idle) {
                resetLiveUi();
            } else {
                // The button's enabled flag and text both come from the new state, and the restyle
                // comes last so that it sees the new text.
                mLiveState = step.value;
                ui.liveBtn->setEnabled(LiveRoad::buttonEnabled(step.value));
                ui.liveBtn->setText(LiveRoad::buttonText(step.value));
                restyle(ui.liveBtn);
            }
            break;
        case Step::RequestPushStream:
            WebApi::getPushStream(this);
            break;
        case Step::RequestPushStreamLater:
            // The interface keeps running while the clock correction settles; a road that has
            // left the requesting state by then sends nothing.
            QTimer::singleShot(step.value, this, [this] {
                if (mLiveState == LiveRoad::Requesting)
                    WebApi::getPushStream(this);
            });
            break;
        case Step::StoreUrl:
            mPushStreamUrl = step.text.toStdString();
            break;
        case Step::RequestStartLive: {
            int width = 0, height = 0;
            // Asked for when the request is sent, so the platform is told the size in use at that
            // moment.
            core_get_video_width_heigth(&width, &height);
            WebApi::startLive(width, height, this);
            LOG_INFO("startLiveInfo:width=%d,height=%d,camera=%s,intputAudioDevice=%s,url=%s",
                     width, height, getCameraName().c_str(),
                     getAudioDeviceName("audio_input_capture").c_str(), mPushStreamUrl.c_str());
            break;
        }
        case Step::RequestStopLive:
            WebApi::stopLive(this);
            break;
        case Step::RequestStopLiveNoReply:
            // No receiver is passed, so unlike the step above this window does not wait for an
            // answer to go on.
            WebApi::stopLive(nullptr);
            break;
        case Step::StartStream:
            if (!core_start_stream(mPushStreamUrl.c_str()))
                LOG_ERROR("core_start_stream error");
            break;
        case Step::StopStream:
            core_stop_stream();
            break;
        case Step::SaveScene:
            save_all();
            break;
        case Step::RequestPkInfo:
            WebApi::getPkInfo(this);
            break;
        case Step::StartReporter:
            mLiveTimeProcess->startUploadLiveTime();
            // The broadcast's duration counts from this step, not from the press of the button.
            mLiveStartTime = static_cast<int64_t>(time(nullptr));
            break;
        case Step::FinalReport:
            mLiveTimeProcess->stopUploadLiveTime();
            break;
        case Step::RemoveCohostAsync:
            removeAgoraFilterAsync();
            break;
        case Step::UploadLogs:
            uploadFileLog(false);
            break;
        case Step::Notice:
            NoticeWindow::getInstance()->showNotice(step.text, step.text2, false);
            break;
        }
    }
}
