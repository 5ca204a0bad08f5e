/*
 * Maps the live state and one event to an ordered list of steps, without carrying out any of them.
 * A normal start runs from liveButton through pushStreamReply to startLiveReply, and a stop from
 * liveButton to stopLiveReply. The functions remember nothing: the caller passes in the current
 * state and must apply the SetState steps in sequence, because later replies are judged by the
 * state they find. Replies that come too late for a start therefore yield no steps.
 */
#include "LiveRoad.h"

#include "BleLog.h"

namespace LiveRoad {

namespace {

Step step(Step::Kind kind, int value = 0)
{
    Step s;
    s.kind = kind;
    s.value = value;
    return s;
}

Step notice(const QString& line1, const QString& line2)
{
    Step s;
    s.kind = Step::Notice;
    s.text = line1;
    s.text2 = line2;
    return s;
}

Step storeUrl(const std::string& url)
{
    Step s;
    s.kind = Step::StoreUrl;
    s.text = QString::fromStdString(url);
    return s;
}

QString codeMsg(int code, const std::string& msg)
{
    // The message is substituted last, so a percent marker inside it is not taken for a
    // placeholder. Code 500 with "busy" gives "code=500,msg=busy".
    return QStringLiteral("code=%1,msg=%2").arg(code).arg(QString::fromUtf8(msg.c_str()));
}

} // namespace

QString buttonText(int state)
{
    switch (state) {
    case Requesting:
        return QStringLiteral("开始直播...");
    case Living:
        return QStringLiteral("结束直播");
    case Stopping:
        return QStringLiteral("停播中...");
    default:
        return QStringLiteral("开始直播");
    }
}

bool buttonEnabled(int state)
{
    // Requesting and Stopping are waiting for a reply, so a second press is blocked until the
    // state moves on.
    return state == Idle || state == Living;
}

Steps liveButton(int state)
{
    if (state == Idle) {
        LOG_INFO("startLive");
        // Requesting is set before the request goes out, since pushStreamReply discards a reply
        // that finds another state.
        return {step(Step::SetState, Requesting), step(Step::RequestPushStream),
                step(Step::SaveScene)};
    }
    LOG_INFO("stopLive");
    // Every state other than Idle ends up here, because streamStopped also calls this while
    // Requesting or Stopping. Stopping has to be set before the stop request: stopLiveReply reads
    // Requesting as a restart and would begin a new broadcast.
    return {step(Step::FinalReport), step(Step::RemoveCohostAsync), step(Step::SetState, Stopping),
            step(Step::UploadLogs),  step(Step::StopStream),        step(Step::RequestStopLive)};
}

Steps pushStreamReply(int state, int code, const std::string& msg, const std::string& url)
{
    // A reply that finds the road no longer requesting (a hard stop came between) starts nothing.
    if (state != Requesting) {
        LOG_INFO("push stream reply code=%d ignored in state %d", code, state);
        return {};
    }
    switch (code) {
    case 200:
        return {storeUrl(url), step(Step::RequestStartLive)};
    case -1133:
        LOG_INFO("program is living, stop the program");
        // The state stays Requesting, which tells stopLiveReply that this stop clears the way for
        // a start. Its success then asks for the push stream again.
        return {step(Step::RequestStopLive)};
    case -12:
        // No SetState here: the button stays disabled during the 500 ms, and the repeated
        // request's reply still finds Requesting.
        return {step(Step::RequestPushStreamLater, kClockRetryDelayMs)};
    default: {
        LOG_ERROR("onGetPushStream error,code=%d,msg=%s", code, msg.c_str());
        const QString line2 =
            code == -10001 ? QStringLiteral("请检查网络") : QString::fromUtf8(msg.c_str());
        const QString line1 =
            QStringLiteral("%1,code=%2").arg(QStringLiteral("获取流地址失败")).arg(code);
        return {notice(line1, line2), step(Step::SetState, Idle)};
    }
    }
}

Steps startLiveReply(int state, int code, const std::string& msg)
{
    if (state != Requesting) {
        LOG_INFO("start live reply code=%d ignored in state %d", code, state);
        return {};
    }
    // The stream starts only now, using the address that the StoreUrl step saved after the
    // push-stream reply.
    if (code == 200)
        return {step(Step::StartStream), step(Step::RequestPkInfo), step(Step::SetState, Living),
                step(Step::StartReporter)};
    LOG_ERROR("startLive failed,code=%d,msg=%s", code, msg.c_str());
    return {step(Step::SetState, Idle), notice(QStringLiteral("开播失败"), codeMsg(code, msg))};
}

Steps stopLiveReply(int state, int code, const std::string& msg)
{
    // An ordinary stop ends in Idle whatever the code, so a failed stop request cannot leave the
    // button stuck in Stopping.
    if (state != Requesting)
        return {step(Step::SetState, Idle)};
    if (code == 200) {
        LOG_INFO("program is living,start program after stop program");
        return {step(Step::RequestPushStream)};
    }
    LOG_ERROR("program is living stop program error,code=%d,msg=%s", code, msg.c_str());
    return {notice(QStringLiteral("节目已开播,停播失败"), codeMsg(code, msg)),
            step(Step::SetState, Idle)};
}

QString streamStoppedText(int code)
{
    switch (code) {
    case -5:
        return QStringLiteral("与服务器断开连接，请检查网络!");
    case -2:
        return QStringLiteral("连接服务器异常,请检查网络!");
    case -1:
        return QStringLiteral("流地址异常");
    default:
        return QStringLiteral("%1,code=%2").arg(QStringLiteral("推流失败")).arg(code);
    }
}

Steps streamStopped(int state, int code, const std::string& data)
{
    // Code 0 is a stop without an error and needs neither steps nor a notice.
    if (code == 0)
        return {};
    // Idle (after a hard stop, say): a late failure of a stream that is already over must not
    // start a new broadcast.
    if (state == Idle) {
        LOG_ERROR("streamStopped by obslib while idle,code=%d,errMsg=%s; nothing to stop", code,
                  data.c_str());
        return {};
    }
    LOG_ERROR("streamStopped by obslib");
    Steps steps = liveButton(state);
    const QString line1 = streamStoppedText(code);
    LOG_ERROR("streamStoped,code=%d,msg=%s,errMsg=%s", code, data.c_str(),
              line1.toUtf8().constData());
    // The notice comes last, after the steps that take the broadcast down.
    steps.push_back(notice(line1, QString::fromUtf8(data.c_str())));
    return steps;
}

Steps hardStop(int /*state*/)
{
    // Idle comes first, so start replies still under way are ignored when they arrive. The stop
    // request has no listener, and nothing waits for its outcome.
    return {step(Step::SetState, Idle), step(Step::StopStream), step(Step::RequestStopLiveNoReply)};
}

} // namespace LiveRoad
