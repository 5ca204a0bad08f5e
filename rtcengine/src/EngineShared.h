// State an engine shares with the threads of its channel session; the threads may outlive
// the engine object after an asynchronous release.
#pragma once

#include <atomic>
#include <mutex>

#include "rtcengine/RtcEngine.h"

namespace vxrtc {

struct EngineShared
{
    // Every event and observer call passes this gate; release closes it, so that no callback
    // starts once release has returned.
    template <typename F> void event(F&& call)
    {
        agora::rtc::IRtcEngineEventHandler* handler;
        {
            std::lock_guard<std::mutex> lock(gateMutex);
            handler = released ? nullptr : eventHandler;
        }
        if (handler) {
            call(handler);
        }
    }
    agora::media::IVideoFrameObserver* video()
    {
        std::lock_guard<std::mutex> lock(gateMutex);
        return released || !videoEnabled.load() ? nullptr : videoObserver;
    }
    void setHandler(agora::rtc::IRtcEngineEventHandler* handler)
    {
        std::lock_guard<std::mutex> lock(gateMutex);
        eventHandler = handler;
    }
    // Sound frames go to the audio observer only while sound is on.
    agora::media::IAudioFrameObserver* audio()
    {
        std::lock_guard<std::mutex> lock(gateMutex);
        return released || !audioEnabled.load() ? nullptr : audioObserver;
    }
    void setVideoObserver(agora::media::IVideoFrameObserver* observer)
    {
        std::lock_guard<std::mutex> lock(gateMutex);
        videoObserver = observer;
    }
    void setAudioObserver(agora::media::IAudioFrameObserver* observer)
    {
        std::lock_guard<std::mutex> lock(gateMutex);
        audioObserver = observer;
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(gateMutex);
        released = true;
        eventHandler = nullptr;
        videoObserver = nullptr;
        audioObserver = nullptr;
    }

    std::atomic<bool> videoEnabled{false};
    std::atomic<bool> audioEnabled{false};
    std::atomic<int> width{640};
    std::atomic<int> height{480};
    std::atomic<int> frameRate{15};
    std::atomic<int> bitrateKbps{800};

private:
    std::mutex gateMutex;
    bool released = false;
    agora::rtc::IRtcEngineEventHandler* eventHandler = nullptr;
    agora::media::IVideoFrameObserver* videoObserver = nullptr;
    agora::media::IAudioFrameObserver* audioObserver = nullptr;
};

} // namespace vxrtc
