// Raw media hooks of our real-time engine: the frame observers and the media engine that
// registers them.
#pragma once

#include <cstdint>

namespace agora {
namespace media {

class IVideoFrameObserver
{
public:
    enum VIDEO_FRAME_TYPE
    {
        FRAME_TYPE_YUV420 = 0, // planar YUV 4:2:0
    };
    struct VideoFrame
    {
        int type = FRAME_TYPE_YUV420;
        int width = 0;
        int height = 0;
        int yStride = 0;
        int uStride = 0;
        int vStride = 0;
        void* yBuffer = nullptr;
        void* uBuffer = nullptr;
        void* vBuffer = nullptr;
        int rotation = 0;
        int64_t renderTimeMs = 0;
    };

    virtual ~IVideoFrameObserver() = default;
    // The engine asks for the next picture to send. The planes are the engine's: at least
    // width x height bytes of Y and a quarter of that (rounded up) for U and V. Return true
    // when the record was filled.
    virtual bool onCaptureVideoFrame(VideoFrame& videoFrame) = 0;
    // A decoded picture of a remote user. Return true when taken.
    virtual bool onRenderVideoFrame(unsigned int uid, VideoFrame& videoFrame) = 0;
};

// Sound frames while sound is on (enableAudio): 16-bit PCM, interleaved, 48 kHz, one channel,
// `samples` per channel (10 ms, or what the microphone delivered at once). The buffer is the
// engine's and valid during the call only; an observer may change the samples in place. Calls
// come on the engine's sound threads and must return quickly: a slow observer delays sound.
class IAudioFrameObserver
{
public:
    enum AUDIO_FRAME_TYPE
    {
        FRAME_TYPE_PCM16 = 0,
    };
    struct AudioFrame
    {
        int type = FRAME_TYPE_PCM16;
        int samples = 0; // per channel
        int bytesPerSample = 0;
        int channels = 0;
        int samplesPerSec = 0;
        void* buffer = nullptr;
        int64_t renderTimeMs = 0;
    };

    virtual ~IAudioFrameObserver() = default;
    // The microphone, echo-cancelled, before it is encoded and sent.
    virtual bool onRecordAudioFrame(AudioFrame& audioFrame) = 0;
    // What is about to be played: the accepted members' sound mixed.
    virtual bool onPlaybackAudioFrame(AudioFrame& audioFrame) = 0;
    // The microphone and the playback mixed, as one frame per 10 ms.
    virtual bool onMixedAudioFrame(AudioFrame& audioFrame) = 0;
    // One remote member's decoded sound before mixing; false leaves it out of the mix (the
    // member is not heard).
    virtual bool onPlaybackAudioFrameBeforeMixing(unsigned int uid, AudioFrame& audioFrame) = 0;
};

class IMediaEngine
{
public:
    virtual void release() = 0;
    // A null observer unregisters. Unregistering does not wait for a callback in progress.
    virtual int registerAudioFrameObserver(IAudioFrameObserver* observer) = 0;
    virtual int registerVideoFrameObserver(IVideoFrameObserver* observer) = 0;

protected:
    virtual ~IMediaEngine() = default;
};

} // namespace media
} // namespace agora
