#include "RtcEngineImpl.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>

#include <gio/gio.h>

#include "MediaSetup.h"

namespace vxrtc {

using namespace agora::rtc;

namespace {

bool isWebSocketUrl(const char* url)
{
    return url && (strncmp(url, "ws://", 5) == 0 || strncmp(url, "wss://", 6) == 0) &&
           strlen(url) > 6 && strlen(url) < 1024;
}

// Requests carry the API secret, and pictures pass on the server's word: clear-text ws:// is
// for a server on this machine only (127.0.0.0/8, ::1, localhost); any other needs wss://.
bool isLoopbackWebSocketUrl(const char* url)
{
    GUri* uri = g_uri_parse(url, G_URI_FLAGS_NONE, nullptr);
    if (!uri) {
        return false;
    }
    const char* host = g_uri_get_host(uri);
    bool loopback = false;
    if (host && g_ascii_strcasecmp(host, "localhost") == 0) {
        loopback = true;
    } else if (host) {
        if (GInetAddress* address = g_inet_address_new_from_string(host)) {
            loopback = g_inet_address_get_is_loopback(address);
            g_object_unref(address);
        }
    }
    g_uri_unref(uri);
    return loopback;
}

// VXRTC_ICE_ADDRESSES: comma-separated local addresses ICE may use (all when unset), for
// machines with several networks and for tests that must stay on their own network.
std::vector<std::string> iceAddresses()
{
    std::vector<std::string> addresses;
    const char* value = getenv("VXRTC_ICE_ADDRESSES");
    std::stringstream list(value ? value : "");
    std::string address;
    while (std::getline(list, address, ',')) {
        if (!address.empty()) {
            addresses.push_back(address);
        }
    }
    return addresses;
}

// VXRTC_RECOVERY_MS: "firstRetry,maxRetry,lostAfter,stall" in milliseconds, to shorten the
// recovery's periods (tests); a missing or non-positive field keeps its default.
RecoveryPeriods recoveryPeriods()
{
    RecoveryPeriods periods;
    const char* value = getenv("VXRTC_RECOVERY_MS");
    std::stringstream list(value ? value : "");
    std::string field;
    for (int* period :
         {&periods.firstRetryMs, &periods.maxRetryMs, &periods.lostAfterMs, &periods.stallMs}) {
        if (!std::getline(list, field, ',')) {
            break;
        }
        const int ms = atoi(field.c_str());
        if (ms > 0) {
            *period = ms;
        }
    }
    return periods;
}

} // namespace

RtcEngineImpl::RtcEngineImpl() : mShared(std::make_shared<EngineShared>()), mMediaEngine(*mShared)
{
}

void RtcEngineImpl::release(bool sync)
{
    // No more events or callbacks start after this; one already running may finish.
    mShared->release();
    {
        std::lock_guard<std::mutex> lock(mMutex);
        leaveLocked(sync);
    }
    finishCertificate();
    delete this;
}

int RtcEngineImpl::initialize(const RtcEngineContext& context)
{
    if (!isValidAppId(context.appId)) {
        return ERR_INVALID_APP_ID;
    }
    if (!isWebSocketUrl(context.serverUrl)) {
        return ERR_INVALID_ARGUMENT;
    }
    if (strncmp(context.serverUrl, "ws://", 5) == 0 && !isLoopbackWebSocketUrl(context.serverUrl)) {
        if (context.eventHandler) {
            context.eventHandler->onError(ERR_INVALID_ARGUMENT,
                                          "ws:// would send the server's secret in clear: it is "
                                          "only for a server on this machine; use wss://");
        }
        return ERR_INVALID_ARGUMENT;
    }
    std::lock_guard<std::mutex> lock(mMutex);
    mAppId = context.appId;
    mServerUrl = context.serverUrl;
    mServerSecret = context.serverSecret ? context.serverSecret : "";
    mShared->setHandler(context.eventHandler);
    mInitialized = true;
    // Made now, off the caller's thread, so that a first join does not wait for it.
    prepareMedia();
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
    // Each member then sends its microphone and hears the others (from the next join on).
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
    mShared->bitrateKbps.store(bitrateKbps);
    return ERR_OK;
}

int RtcEngineImpl::joinChannel(const char* token, const char* channelId, const char* info,
                               user_id_t uid)
{
    (void)token; // members prove the channel by the app id (the room's PIN derives from it)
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
    if (mSession && mSession->failed()) {
        leaveLocked(false); // the last join failed: a new one may start over
    }
    if (mSession && mSession->interrupted() && mSession->config().channel == channelId &&
        (uid == 0 || uid == mSession->config().uid)) {
        mSession->retryNow(); // the same channel while coming back: try again at once
        return ERR_OK;
    }
    if (mSession) {
        return ERR_JOIN_CHANNEL_REJECTED;
    }
    if (uid == 0) {
        std::random_device random;
        std::uniform_int_distribution<uint32_t> pick(1, 0x7FFFFFFF);
        uid = pick(random);
    }
    SessionConfig config;
    config.appId = mAppId;
    config.serverUrl = mServerUrl;
    config.serverSecret = mServerSecret;
    config.channel = channelId;
    config.uid = uid;
    config.iceAddresses = iceAddresses();
    config.recovery = recoveryPeriods();
    // VXRTC_REMOTE_REPORT_DELAY_MS (tests): the session learns late that a remote description
    // was applied.
    if (const char* delay = getenv("VXRTC_REMOTE_REPORT_DELAY_MS")) {
        config.remoteReportDelayMs = std::max(0, atoi(delay));
    }
    config.audio = mShared->audioEnabled.load();
    mSession = ChannelSession::create(mShared, std::move(config));
    mSession->start();
    return ERR_OK;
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
    mShared.setAudioObserver(observer);
    return ERR_OK;
}

int RtcEngineImpl::MediaEngine::registerVideoFrameObserver(
    agora::media::IVideoFrameObserver* observer)
{
    mShared.setVideoObserver(observer);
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

extern "C" void prepareAgoraRtcEngine()
{
    vxrtc::prepareMedia();
}
