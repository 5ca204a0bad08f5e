// The engine object handed out by createAgoraRtcEngine, with its media engine and parameters
// interfaces.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "ChannelSession.h"
#include "EngineShared.h"

namespace vxrtc {

class RtcEngineImpl : public agora::rtc::IRtcEngine
{
public:
    RtcEngineImpl();

    // Silences the shared state first, then ends any session under the lock, and deletes the
    // engine last, so the pointer and the interfaces from queryInterface are dead afterwards.
    void release(bool sync) override;
    int initialize(const agora::rtc::RtcEngineContext& context) override;
    int queryInterface(int iid, void** inter) override;
    int enableVideo() override;
    int setChannelProfile(int profile) override;
    int enableAudio() override;
    int setVideoProfile(int width, int height, int frameRate, int bitrateKbps) override;
    // A uid of 0 draws a random one from 1 to 0x7FFFFFFF. While the session is interrupted, the
    // same channel with uid 0 or the same uid retries at once; another channel or uid is rejected.
    int joinChannel(const char* token, const char* channelId, const char* info,
                    agora::rtc::user_id_t uid) override;
    int leaveChannel() override;

private:
    // Private, so that callers must end the engine through release().
    ~RtcEngineImpl() override = default;

    class MediaEngine : public agora::media::IMediaEngine
    {
    public:
        explicit MediaEngine(EngineShared& shared) : mShared(shared) {}
        // Nothing to free: this object is a member of the engine.
        void release() override {}
        int registerAudioFrameObserver(agora::media::IAudioFrameObserver* observer) override;
        int registerVideoFrameObserver(agora::media::IVideoFrameObserver* observer) override;

    private:
        EngineShared& mShared;
    };

    class Parameters : public agora::rtc::IRtcEngineParameter
    {
    public:
        void release() override {}
        int setParameters(const char* parameters) override;
    };

    // The caller holds mMutex, which is not recursive. Does nothing without a session.
    void leaveLocked(bool wait);

    // Must stay declared before mMediaEngine, whose constructor takes a reference to what it
    // points to.
    std::shared_ptr<EngineShared> mShared;
    MediaEngine mMediaEngine;
    Parameters mParameters;

    std::mutex mMutex; // the operations below; never held while calling out
    bool mInitialized = false;
    std::string mAppId;
    std::string mServerUrl;
    std::string mServerSecret;
    int mChannelProfile = agora::rtc::CHANNEL_PROFILE_COMMUNICATION;
    // Null outside a channel; a failed session stays here until the next join or leave.
    std::shared_ptr<ChannelSession> mSession;
};

} // namespace vxrtc
