#pragma once

#include <QString>

#include <string>
#include <vector>

// The decisions of the live road, apart from any widget or request: for the current live state
// and one event (the live button, a web-API reply, a stream event, the hard stop) the ordered
// steps the main window carries out. The state changes through a SetState step at its place in
// that order. Log lines are written here.
namespace LiveRoad {

enum State
{
    Requesting = 0,
    Living = 1,
    Stopping = 2,
    Idle = 3
};

// Delay before the push-stream request is sent again after a clock rejection (-12).
constexpr int kClockRetryDelayMs = 500;

struct Step
{
    enum Kind
    {
        SetState,               // value: the new state; the live button follows the state
        RequestPushStream,      // "v1/program/get-push-stream" with the window as listener
        RequestPushStreamLater, // the same after value ms (a single-shot timer)
        RequestStartLive,       // "v1/program/start-live" with the output size
        RequestStopLive,        // "v1/program/stop-live" with the window as listener
        RequestStopLiveNoReply, // "v1/program/stop-live" without a listener
        StoreUrl,               // text: the ingest address of this broadcast
        StartStream,            // vxmedia starts streaming to the stored address
        StopStream,             // vxmedia stops the stream
        SaveScene,              // vxmedia stores the scene
        RequestPkInfo,          // "v1/pk/pk-info"
        StartReporter,          // the live-time reporter starts (and the duration counts)
        FinalReport,            // the live-time reporter's last report
        RemoveCohostAsync,      // the co-host layout taken down on the worker thread
        UploadLogs,             // zipped logs uploaded (not closing)
        Notice,                 // text, text2: the notice box's two lines
    };
    Kind kind = SetState;
    int value = 0;
    QString text;
    QString text2;
};
using Steps = std::vector<Step>;

// "开始直播" / "开始直播..." / "结束直播" / "停播中..." and whether the button can be pressed.
QString buttonText(int state);
bool buttonEnabled(int state);

Steps liveButton(int state);
Steps pushStreamReply(int state, int code, const std::string& msg, const std::string& url);
Steps startLiveReply(int state, int code, const std::string& msg);
Steps stopLiveReply(int state, int code, const std::string& msg);
// "OBSStopStreaming" with its code and data.
Steps streamStopped(int state, int code, const std::string& data);
Steps hardStop(int state);

// The notice's first line for a stream that stopped with code.
QString streamStoppedText(int code);

} // namespace LiveRoad
