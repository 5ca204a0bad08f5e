/*
 * Connects the real-time engine with the filter's state in both directions. The capture callback
 * fetches cropped camera pictures from localImageQueue, and the render callback passes the
 * partner's pictures to agora_video. createEngine starts the engine and registers the observers,
 * joinEngineChannel enters the channel once the filter has a working set-up, and teardownEngine
 * undoes both. The capture side reads the shared state under filterMutex, the render side under
 * sourceMutex; the sound side needs just one atomic id.
 */
#include "EngineBinding.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include <obs-module.h>

#include "CohostSettings.h"
#include "FilterInfo.h"
#include "rtcengine/RtcEngine.h"

using agora::media::IAudioFrameObserver;
using agora::media::IMediaEngine;
using agora::media::IVideoFrameObserver;
using agora::rtc::IRtcEngineParameter;
using agora::rtc::user_id_t;

namespace {

// Each handler just writes a log line, so joins, errors and lost connections leave the filter's
// state as it is.
class CAGEngineEventHandler : public agora::rtc::IRtcEngineEventHandler
{
public:
    void onJoinChannelSuccess(const char* channel, user_id_t uid, int) override
    {
        blog(LOG_INFO, "VXCOHOST: channel = %s,uid = %u onJoinChannelSuc", channel, uid);
    }
    void onRejoinChannelSuccess(const char* channel, user_id_t uid, int) override
    {
        blog(LOG_INFO, "VXCOHOST: channel = %s,uid = %u onRejoinChannelSuccess", channel, uid);
    }
    void onWarning(int warn, const char* msg) override
    {
        blog(LOG_INFO, "VXCOHOST:warn=%d,msg=%s onWarning", warn, msg ? msg : "");
    }
    void onError(int err, const char* msg) override
    {
        blog(LOG_INFO, "VXCOHOST: error=%d,msg=%s onError", err, msg ? msg : "");
    }
    void onLeaveChannel(const agora::rtc::RtcStats&) override { blog(LOG_INFO, "onLeaveChannel"); }
    void onAudioDeviceStateChanged(const char* deviceId, int deviceType, int deviceState) override
    {
        blog(LOG_INFO, "deviceId=%s,deviceType=%d,deviceState=%d,onAudioDeviceStateChanged",
             deviceId ? deviceId : "", deviceType, deviceState);
    }
    void onFirstRemoteVideoDecoded(user_id_t uid, int width, int height, int) override
    {
        blog(LOG_INFO, "uid=%d,width=%d,height=%d onFirstRemoteVideoDecoded", (int)uid, width,
             height);
    }
    void onFirstRemoteVideoFrame(user_id_t uid, int width, int height, int) override
    {
        blog(LOG_INFO, "uid=%d,width=%d,height=%d onFirstRemoteVideoFrame", (int)uid, width,
             height);
    }
    void onUserJoined(user_id_t uid, int) override
    {
        blog(LOG_INFO, "VXCOHOST: uid=%u onUserJoin", uid);
    }
    void onUserOffline(user_id_t uid, int reason) override
    {
        blog(LOG_INFO, "VXCOHOST: uid=%u,reason=%d onUserOffline", uid, reason);
    }
    void onUserMuteAudio(user_id_t uid, bool muted) override
    {
        (void)muted;
        blog(LOG_INFO, "uid=%u onUserMuteAudio", uid);
    }
    void onConnectionLost() override { blog(LOG_INFO, "VXCOHOST: onConnectionLost"); }
    void onConnectionInterrupted() override { blog(LOG_INFO, "VXCOHOST: onConnectionInterrupted"); }
    void onRefreshRecordingServiceStatus(int status) override
    {
        blog(LOG_INFO, "status=%d onRefreshRecordingServiceStatus", status);
    }

    void* userData = nullptr;
    UserStatusCallback userStatusCallback = nullptr;
};

// The two callbacks take different mutexes, so handing over a remote picture does not hold up the
// fetching of a local one.
class AgoraVideoFrameObserver : public IVideoFrameObserver
{
public:
    bool onCaptureVideoFrame(VideoFrame& frame) override;
    bool onRenderVideoFrame(unsigned int uid, VideoFrame& frame) override;

    // Filled by every accepted remote picture (render thread, under sourceMutex).
    struct obs_source_frame remoteFrame = {};
    // Members whose pictures were refused, each logged once (render thread, under sourceMutex).
    std::set<user_id_t> ignoredUids;
};

// Frames pass untouched; only the partner is heard, as only the partner is shown.
class AgoraAudioFrameObserver : public IAudioFrameObserver
{
public:
    bool onRecordAudioFrame(AudioFrame&) override { return true; }
    bool onPlaybackAudioFrame(AudioFrame&) override { return true; }
    bool onMixedAudioFrame(AudioFrame&) override { return true; }
    bool onPlaybackAudioFrameBeforeMixing(unsigned int uid, AudioFrame&) override
    {
        // The test for 0 matters while there is no partner: partner is 0 then, and a uid of 0
        // would otherwise match.
        return uid != 0 && uid == partner.load();
    }

    // The partner of the channel joined last (0: none); read on the engine's sound thread every
    // 10 ms, so it takes no lock.
    std::atomic<user_id_t> partner{0};
};

// The engine's user id for a platform user id: the decimal number at its start (0 when there
// is none), as both co-hosts join under it.
user_id_t uidOfUserId(const std::string& userId)
{
    const char* text = userId.c_str();
    // strtoull would also take leading blanks and a sign, so the first character must be a digit.
    // This covers an empty id too, whose first character is the terminator.
    if (text[0] < '0' || text[0] > '9') {
        return 0;
    }
    // Conversion stops at the first character that is not a digit: "123abc" gives 123.
    return static_cast<user_id_t>(strtoull(text, nullptr, 10));
}

// The co-host partner: the channel id is the two users' ids joined by "-", one of them ours.
// 0 when the channel names no one else.
user_id_t partnerUid(const std::string& channelId, const std::string& ownUserId)
{
    const size_t dash = channelId.find('-');
    // Exactly one dash is accepted: "1001" and "1001-2002-3" both give 0.
    if (dash == std::string::npos || channelId.find('-', dash + 1) != std::string::npos) {
        return 0;
    }
    const user_id_t own = uidOfUserId(ownUserId);
    const user_id_t first = uidOfUserId(channelId.substr(0, dash));
    const user_id_t second = uidOfUserId(channelId.substr(dash + 1));
    // Without the test for 0, an own id with no number would match a half of the channel id with
    // no number and make the other half the partner. Equal halves leave no one else.
    if (own == 0 || first == second) {
        return 0;
    }
    // For "1001-2002", own id 1001 gives 2002, 2002 gives 1001 and 3003 gives 0, because a channel
    // that does not name us has no partner.
    return own == first ? second : own == second ? first : 0;
}

// These live as long as the process, not the filter: the engine is released asynchronously and may
// still be in a callback after teardownEngine. The next filter uses the same objects, hence
// clearRemoteFrame.
CAGEngineEventHandler gEventHandler;
AgoraVideoFrameObserver gVideoObserver;
AgoraAudioFrameObserver gAudioObserver;

bool AgoraVideoFrameObserver::onCaptureVideoFrame(VideoFrame& frame)
{
    // filterDestroy holds filterMutex for the whole teardown, so this early test spares the
    // capture thread the wait.
    if (filterValid.load() == 0) {
        blog(LOG_ERROR, "VXCOHOST: filter is not valid");
        return false;
    }
    std::lock_guard<std::mutex> lock(filterMutex);
    // Needed besides the flag: filterDestroy may have finished while this thread waited for the
    // mutex.
    if (!filterInfo) {
        return false;
    }
    // The popped buffer goes back through recycle at the end, whether the sizes match or not; a
    // return added in between would skip that.
    ImageBuf* image = filterInfo->localImageQueue.pop();
    if (!image) {
        blog(LOG_INFO, "VXCOHOST:localImageQueue empty");
        return false;
    }
    bool result = false;
    // A picture of another size than the engine's frame is dropped, not scaled, and the byte count
    // keeps the copies below inside the buffer.
    if (image->width == frame.width && image->height == frame.height &&
        image->size >= image->width * image->height * 3 / 2) {
        // At 512x576 luma is 294912 bytes, so U starts there and V at 368640, each 73728 long, and
        // the picture ends at 442368.
        const size_t luma = static_cast<size_t>(image->width) * image->height;
        memcpy(frame.yBuffer, image->data.get(), luma);
        memcpy(frame.uBuffer, image->data.get() + luma, luma / 4);
        memcpy(frame.vBuffer, image->data.get() + luma * 5 / 4, luma / 4);
        frame.yStride = image->width;
        frame.uStride = image->width / 2;
        frame.vStride = image->width / 2;
        frame.type = FRAME_TYPE_YUV420;
        frame.rotation = 0;
        result = true;
    } else {
        blog(LOG_ERROR,
             "VXCOHOST: imageBuf width=%d,height=%d, videoframe width=%d, height=%d not equal",
             image->width, image->height, frame.width, frame.height);
    }
    filterInfo->localImageQueue.recycle(image);
    return result;
}

bool AgoraVideoFrameObserver::onRenderVideoFrame(unsigned int uid, VideoFrame& frame)
{
    // sourceMutex keeps the state and agora_video alive while the picture is handed over.
    std::lock_guard<std::mutex> lock(sourceMutex);
    if (filterValid.load() == 0 || !filterInfo) {
        blog(LOG_INFO, "VXCOHOST: filter is not valid");
        return false;
    }
    if (frame.width < 1 || frame.height < 1 || frame.type < 0) {
        std::string text = "VXCOHOST:uid=" + std::to_string(uid) +
                           ",width=" + std::to_string(frame.width) +
                           ",height=" + std::to_string(frame.height) +
                           ",type=" + std::to_string(frame.type) + " onRenderFrame";
        blog(LOG_ERROR, "VXCOHOST:%s error", text.c_str());
        return false;
    }
    // Anyone holding the app id may join the channel: only the partner goes on air.
    const user_id_t partner = partnerUid(filterInfo->channelId, filterInfo->ownUserId);
    // partner is 0 when the channel id names no one else, so uid 0 has to be refused on its own.
    if (uid == 0 || uid != partner) {
        // insert reports true for a new uid only, which gives one line per member. At 64 members
        // the set stops growing, and further ones are refused without a line.
        if (ignoredUids.size() < 64 && ignoredUids.insert(uid).second) {
            blog(LOG_INFO,
                 "VXCOHOST: uid=%u is not the co-host partner of channelId=%s,ownUserId=%s, its "
                 "pictures are not shown",
                 uid, filterInfo->channelId.c_str(), filterInfo->ownUserId.c_str());
        }
        return false;
    }
    // The planes still belong to the engine and nothing is copied here, so the pointers are used
    // during this call only; obs_source_output_video copies what it needs.
    struct obs_source_frame& out = remoteFrame;
    out.data[0] = static_cast<uint8_t*>(frame.yBuffer);
    out.data[1] = static_cast<uint8_t*>(frame.uBuffer);
    out.data[2] = static_cast<uint8_t*>(frame.vBuffer);
    out.linesize[0] = static_cast<uint32_t>(frame.yStride);
    out.linesize[1] = static_cast<uint32_t>(frame.uStride);
    out.linesize[2] = static_cast<uint32_t>(frame.vStride);
    out.width = static_cast<uint32_t>(frame.width);
    out.height = static_cast<uint32_t>(frame.height);
    out.format = VIDEO_FORMAT_I420;
    video_format_get_parameters(VIDEO_CS_601, VIDEO_RANGE_PARTIAL, out.color_matrix,
                                out.color_range_min, out.color_range_max);
    out.full_range = false;
    out.flip = false;
    out.timestamp = static_cast<uint64_t>(frame.renderTimeMs) * 100;
    // agora_video clears both fields under the same mutex when it is destroyed, so the source
    // cannot vanish between this test and the output.
    if (filterInfo->agoraSourceValid.load() && filterInfo->agoraSource) {
        obs_source_output_video(filterInfo->agoraSource, &out);
    } else {
        blog(LOG_ERROR, "agoraSource not valid");
    }
    return true;
}

} // namespace

IVideoFrameObserver& cohostVideoObserver()
{
    return gVideoObserver;
}

IAudioFrameObserver& cohostAudioObserver()
{
    return gAudioObserver;
}

// Gives a new filter a start without picture pointers from the last engine and with an empty set
// of refused members, so each is logged again. The caller must not hold sourceMutex.
void clearRemoteFrame()
{
    // A released engine's render thread may still be handing over a picture.
    std::lock_guard<std::mutex> lock(sourceMutex);
    gVideoObserver.remoteFrame = {};
    gVideoObserver.ignoredUids.clear();
}

// Without a usable app id no engine is created; joinEngineChannel and teardownEngine test the
// pointer, so the filter goes on with the local picture alone. The channel is joined later, by
// setUp, after the first usable frame.
void createEngine(FilterInfo* info)
{
    const RtcSettings settings = readRtcSettings();
    if (!agora::rtc::isValidAppId(settings.appId.c_str())) {
        blog(LOG_ERROR,
             "VXCOHOST: rtcAppId in %s is missing or not 32 hexadecimal digits, engine not "
             "started",
             cohostSettingsPath().c_str());
        return;
    }
    if (settings.serverUrl.empty()) {
        // The engine refuses to join without it; the join result says so.
        blog(LOG_ERROR, "VXCOHOST: rtcServerUrl in %s is missing", cohostSettingsPath().c_str());
    }
    info->engine = createAgoraRtcEngine();
    // The context borrows pointers into settings, which lives until this function returns.
    agora::rtc::RtcEngineContext context;
    context.eventHandler = &gEventHandler;
    context.appId = settings.appId.c_str();
    context.serverUrl = settings.serverUrl.c_str();
    context.serverSecret = settings.serverSecret.c_str();
    info->engine->initialize(context);

    void* media = nullptr;
    info->engine->queryInterface(agora::rtc::AGORA_IID_MEDIA_ENGINE, &media);
    if (media) {
        auto* mediaEngine = static_cast<IMediaEngine*>(media);
        void* parameters = nullptr;
        info->engine->queryInterface(agora::rtc::AGORA_IID_RTC_ENGINE_PARAMETER, &parameters);
        mediaEngine->registerAudioFrameObserver(&gAudioObserver);
        if (parameters) {
            static_cast<IRtcEngineParameter*>(parameters)
                ->setParameters("{\"che.video.local.camera_index\":1024}");
        }
        mediaEngine->registerVideoFrameObserver(&gVideoObserver);
        if (parameters) {
            static_cast<IRtcEngineParameter*>(parameters)->release();
        }
        // Each interface obtained through queryInterface is released once after use, here and in
        // teardownEngine.
        mediaEngine->release();
    }
    info->engine->enableVideo();
    info->engine->setChannelProfile(agora::rtc::CHANNEL_PROFILE_COMMUNICATION);
    info->engine->enableAudio();
}

// Called by filterDestroy with filterMutex held. The observers are unregistered before the channel
// is left and the engine released, so the engine is told to stop using them while it still exists.
void teardownEngine(FilterInfo* info)
{
    // Cleared before the test for an engine: from here on no member is heard, since uid 0 is
    // refused as well.
    gAudioObserver.partner = 0;
    if (!info->engine) {
        return;
    }
    void* media = nullptr;
    info->engine->queryInterface(agora::rtc::AGORA_IID_MEDIA_ENGINE, &media);
    if (media) {
        auto* mediaEngine = static_cast<IMediaEngine*>(media);
        mediaEngine->registerAudioFrameObserver(nullptr);
        void* parameters = nullptr;
        info->engine->queryInterface(agora::rtc::AGORA_IID_RTC_ENGINE_PARAMETER, &parameters);
        if (parameters) {
            static_cast<IRtcEngineParameter*>(parameters)
                ->setParameters("{\"che.video.local.camera_index\":0}");
        }
        mediaEngine->registerVideoFrameObserver(nullptr);
        if (parameters) {
            static_cast<IRtcEngineParameter*>(parameters)->release();
        }
        mediaEngine->release();
    }
    info->engine->leaveChannel();
    // Asynchronous: the capture thread may be waiting for filterMutex, which we hold.
    info->engine->release(false);
    info->engine = nullptr;
}

void joinEngineChannel(FilterInfo* info, int* joinResult, int* profileResult)
{
    // Set before joining, so sound that arrives right after the join is already checked against
    // the right partner.
    gAudioObserver.partner = partnerUid(info->channelId, info->ownUserId);
    if (!info->engine) {
        *joinResult = *profileResult = agora::rtc::ERR_NOT_INITIALIZED;
        return;
    }
    *profileResult = info->engine->setVideoProfile(kPictureWidth, kPictureHeight, 15, 1100);
    // The decimal number at the start of ownUserId; anything else joins as 0.
    *joinResult =
        info->engine->joinChannel("", info->channelId.c_str(), "", uidOfUserId(info->ownUserId));
}

// Stores the pair, then calls a non-null callback once on the calling thread before returning, so
// the receiver must be ready by then. Passing null replaces the stored callback and calls nothing.
extern "C" void setUserStatusCallback(void* userData, UserStatusCallback callback)
{
    blog(LOG_INFO, "set userStatusCallback, userData addr=%x, callback addr=%x",
         static_cast<unsigned>(reinterpret_cast<uintptr_t>(userData)),
         static_cast<unsigned>(reinterpret_cast<uintptr_t>(callback)));
    gEventHandler.userData = userData;
    gEventHandler.userStatusCallback = callback;
    if (callback) {
        callback(userData, 100001, "join", "");
    }
}
