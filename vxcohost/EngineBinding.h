// The plug-in's side of the real-time engine: creation and teardown for the filter state, and
// the event handler and frame observers the engine calls on its own threads.
#pragma once

#include <cstdint>

struct FilterInfo;

typedef void (*UserStatusCallback)(void* userData, int64_t uid, const char* status,
                                   const char* extra);

// Creates, initialises and prepares the engine into info->engine; leaves it null (logged)
// when the settings hold no valid app id.
void createEngine(FilterInfo* info);

// Observers off, leave, release. The caller holds filterMutex; nothing here waits for an
// engine callback.
void teardownEngine(FilterInfo* info);

// Custom video profile and channel join of a set-up; the two results through the pointers.
void joinEngineChannel(FilterInfo* info, int* joinResult, int* profileResult);

// Forgets the remote frame record.
void clearRemoteFrame();

extern "C" __attribute__((visibility("default"))) void
setUserStatusCallback(void* userData, UserStatusCallback callback);

namespace agora {
namespace media {
class IVideoFrameObserver;
class IAudioFrameObserver;
} // namespace media
} // namespace agora

// The one video frame observer registered with the engine.
agora::media::IVideoFrameObserver& cohostVideoObserver();
// The one audio frame observer: it leaves every member but the partner out of what is played.
agora::media::IAudioFrameObserver& cohostAudioObserver();
