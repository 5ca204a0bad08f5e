// State an engine shares with the threads of its channel session; the threads may outlive
// the engine object after an asynchronous release.
#pragma once

#include <atomic>

#include "rtcengine/RtcEngine.h"

namespace vxrtc {

struct EngineShared
{
    std::atomic<agora::rtc::IRtcEngineEventHandler*> handler{nullptr};
    std::atomic<agora::media::IVideoFrameObserver*> videoObserver{nullptr};
    std::atomic<agora::media::IAudioFrameObserver*> audioObserver{nullptr};
    std::atomic<bool> videoEnabled{false};
    std::atomic<bool> audioEnabled{false};
    std::atomic<int> width{640};
    std::atomic<int> height{480};
    std::atomic<int> frameRate{15};
};

} // namespace vxrtc
