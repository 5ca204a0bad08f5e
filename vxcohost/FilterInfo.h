// The co-host filter's process-wide state: one FilterInfo at most, and the locks and flags
// through which libobs's threads and the engine's threads meet.
//
// Lock order (take left before right, never the reverse):
//     filterMutex  ->  sourceMutex  ->  ImageQueue's own mutex
// filterMutex: the filter's destroy (whole teardown) and the engine's capture operation.
// sourceMutex: the published filterInfo pointer and the two output sources; held while a
//              picture is output to a source, so no source or state is used once its destroy
//              has begun.
// ImageQueue's mutex: the queue's lists only, inside push, pop and recycle.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <obs-module.h>

#include "ImageQueue.h"

extern "C" {
#include <libavutil/mem.h>
}

struct SwsContext;
struct AVFrame;

// FFmpeg's SIMD paths want aligned buffers: they come from av_malloc.
struct AvFreeDeleter
{
    void operator()(uint8_t* p) const { av_free(p); }
};
using AvBuffer = std::unique_ptr<uint8_t, AvFreeDeleter>;

namespace agora {
namespace rtc {
class IRtcEngine;
}
} // namespace agora

// The engine's picture: 512 x 576 packed I420 (Y, then U at 0x48000, then V at 0x5A000).
constexpr int kPictureWidth = 512;
constexpr int kPictureHeight = 576;
constexpr int kPictureSize = kPictureWidth * kPictureHeight * 3 / 2; // 0x6C000
constexpr int kPictureUOffset = kPictureWidth * kPictureHeight;      // 0x48000
constexpr int kPictureVOffset = kPictureUOffset * 5 / 4;             // 0x5A000

struct FilterInfo
{
    agora::rtc::IRtcEngine* engine = nullptr;
    int outWidth = 0;
    int outHeight = 0;
    uint32_t lastWidth = 0;
    uint32_t lastHeight = 0;
    video_format lastFormat = VIDEO_FORMAT_NONE;
    SwsContext* frameScaler = nullptr;
    AVFrame* framePicture = nullptr;
    AvBuffer frameBuffer;
    AvBuffer cropBuffer;
    SwsContext* outScaler = nullptr;
    AVFrame* outPicture = nullptr;
    AvBuffer outBuffer;
    ImageQueue localImageQueue;
    obs_source_t* agoraSource = nullptr;
    obs_source_t* localSource = nullptr;
    std::string ownUserId;
    std::string channelId;
    std::atomic<uint8_t> agoraSourceValid{0};
    std::atomic<uint8_t> localSourceValid{0};

    // Frame-path only: where the crop window starts in the whole-frame picture, and the
    // record used for every local preview output.
    int cropX = 0;
    int cropY = 0;
    struct obs_source_frame localFrame = {};
};

extern FilterInfo* filterInfo;
extern std::mutex filterMutex;
extern std::mutex sourceMutex;
extern std::atomic<uint8_t> filterValid;
