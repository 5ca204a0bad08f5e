#include "RtcEngineImpl.h"

#include <cstring>
#include <random>

namespace vxrtc {

using namespace agora::rtc;

RtcEngineImpl::RtcEngineImpl() : mShared(std::make_shared<EngineShared>()), mMediaEngine(*mShared)
{
}

void RtcEngineImpl::release(bool sync)
{
    // No more events or callbacks start after this; one already running may finish.
    mShared->handler.store(nullptr);
    mShared->videoObserver.store(nullptr);
    mShared->audioObserver.store(nullptr);
    {
        std::lock_guard<std::mutex> lock(mMutex);
        leaveLocked(sync);
    }
    delete this;
}

int RtcEngineImpl::initialize(const RtcEngineContext& context)
{
    if (!isValidAppId(context.appId)) {
        return ERR_INVALID_APP_ID;
    }
    std::lock_guard<std::mutex> lock(mMutex);
    mAppId = context.appId;
    mShared->handler.store(context.eventHandler);
    mInitialized = true;
    return ERR_OK;
}

int RtcEngineImpl::queryInterface(int iid, void** inter)
{
    if (!inter) {
        return ERR_INVALID_ARGUMENT;
    }
    *inter = nullptr;
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mInitialized) {
        return ERR_NOT_INITIALIZED;
    }
    switch (iid) {
    case AGORA_IID_MEDIA_ENGINE:
        *inter = static_cast<agora::media::IMediaEngine*>(&mMediaEngine);
        return ERR_OK;
    case AGORA_IID_RTC_ENGINE_PARAMETER:
        *inter = static_cast<IRtcEngineParameter*>(&mParameters);
        return ERR_OK;
    default:
        return ERR_NOT_SUPPORTED;
    }
}

int RtcEngineImpl::enableVideo()
{
    mShared->videoEnabled.store(true);
    return ERR_OK;
}

int RtcEngineImpl::setChannelProfile(int profile)
{
    if (profile != CHANNEL_PROFILE_COMMUNICATION && profile != CHANNEL_PROFILE_LIVE_BROADCASTING) {
        return ERR_INVALID_ARGUMENT;
    }
    std::lock_guard<std::mutex> lock(mMutex);
    if (mSession) {
        return ERR_NOT_READY; // fixed for the stay in a channel
    }
    mChannelProfile = profile;
    return ERR_OK;
}

int RtcEngineImpl::enableAudio()
{
    // Audio is accepted as a switch; this engine carries pictures only.
    mShared->audioEnabled.store(true);
    return ERR_OK;
}

int RtcEngineImpl::setVideoProfile(int width, int height, int frameRate, int bitrateKbps)
{
    if (width < 1 || height < 1 || width > kMaxPictureSide || height > kMaxPictureSide ||
        frameRate < 1 || frameRate > 60 || bitrateKbps < 0) {
        return ERR_INVALID_ARGUMENT;
    }
    mShared->width.store(width);
    mShared->height.store(height);
    mShared->frameRate.store(frameRate);
    return ERR_OK;
}

int RtcEngineImpl::joinChannel(const char* token, const char* channelId, const char* info,
                               user_id_t uid)
{
    (void)token; // no service to authenticate against on one machine
    (void)info;
    if (!channelId) {
        return ERR_INVALID_CHANNEL_NAME;
    }
    const size_t length = strlen(channelId);
    if (length == 0 || length > 64) {
        return ERR_INVALID_CHANNEL_NAME;
    }
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(channelId[i]);
        if (c < 0x20 || c > 0x7e) {
            return ERR_INVALID_CHANNEL_NAME;
        }
    }
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mInitialized) {
        return ERR_NOT_INITIALIZED;
    }
    if (mSession) {
        return ERR_JOIN_CHANNEL_REJECTED;
    }
    if (uid == 0) {
        std::random_device random;
        std::uniform_int_distribution<uint32_t> pick(1, 0x7FFFFFFF);
        uid = pick(random);
    }
    int result = ERR_FAILED;
    mSession = ChannelSession::open(mShared, mAppId, channelId, uid, &result);
    if (mSession) {
        mSession->start();
    }
    return result;
}

int RtcEngineImpl::leaveChannel()
{
    std::lock_guard<std::mutex> lock(mMutex);
    leaveLocked(false);
    return ERR_OK;
}

void RtcEngineImpl::leaveLocked(bool wait)
{
    if (!mSession) {
        return;
    }
    mSession->stop();
    mSession->finish(wait);
    mSession.reset();
}

int RtcEngineImpl::MediaEngine::registerAudioFrameObserver(
    agora::media::IAudioFrameObserver* observer)
{
    mShared.audioObserver.store(observer);
    return ERR_OK;
}

int RtcEngineImpl::MediaEngine::registerVideoFrameObserver(
    agora::media::IVideoFrameObserver* observer)
{
    mShared.videoObserver.store(observer);
    return ERR_OK;
}

int RtcEngineImpl::Parameters::setParameters(const char* parameters)
{
    // Options come as one JSON object; this engine always takes its pictures from the video
    // observer, so the known camera option needs no action.
    if (!parameters) {
        return ERR_INVALID_ARGUMENT;
    }
    const size_t length = strlen(parameters);
    if (length < 2 || parameters[0] != '{' || parameters[length - 1] != '}') {
        return ERR_INVALID_ARGUMENT;
    }
    return ERR_OK;
}

} // namespace vxrtc

namespace agora {
namespace rtc {

bool isValidAppId(const char* appId)
{
    if (!appId || strlen(appId) != 32) {
        return false;
    }
    for (int i = 0; i < 32; ++i) {
        const char c = appId[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

} // namespace rtc
} // namespace agora

extern "C" agora::rtc::IRtcEngine* createAgoraRtcEngine()
{
    return new vxrtc::RtcEngineImpl();
}
