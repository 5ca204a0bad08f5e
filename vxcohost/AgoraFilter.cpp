// agora_filter: sits on the camera, crops every frame to the centred 8:9 window at 512 x 576,
// queues it for the engine and shows it on local_agora_video. The camera frame is untouched.
#include <cstring>
#include <ctime>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include "EngineBinding.h"
#include "FilterInfo.h"
#include "SourceTypes.h"

// filterCreate and filterDestroy write this pointer holding both mutexes, filterMutex first, so a
// reader needs just one of them: the capture callback takes filterMutex, the render callback and
// agora_video take sourceMutex.
FilterInfo* filterInfo = nullptr;
std::mutex filterMutex;
std::mutex sourceMutex;
// 1 from the end of filterCreate to the start of filterDestroy; the engine's video callbacks
// refuse work while it is 0.
std::atomic<uint8_t> filterValid{0};

namespace {

// Milliseconds on the monotonic clock, which setting the wall clock does not move: 12 s and
// 345678901 ns give 12345.
uint64_t tickCountMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Translates a libobs pixel format into the one swscale reads. Formats without a case give
// AV_PIX_FMT_NONE, which makes setUp refuse the frame. A new format needs a case here and, if it
// has more than one plane, in planeRows too.
AVPixelFormat mapFormat(video_format format)
{
    switch (format) {
    case VIDEO_FORMAT_I420:
        return AV_PIX_FMT_YUV420P;
    case VIDEO_FORMAT_NV12:
        return AV_PIX_FMT_NV12;
    case VIDEO_FORMAT_YVYU:
        return AV_PIX_FMT_YVYU422;
    case VIDEO_FORMAT_YUY2:
        return AV_PIX_FMT_YUYV422;
    case VIDEO_FORMAT_UYVY:
        return AV_PIX_FMT_UYVY422;
    case VIDEO_FORMAT_RGBA:
        return AV_PIX_FMT_RGBA;
    case VIDEO_FORMAT_BGRA:
        return AV_PIX_FMT_BGRA;
    case VIDEO_FORMAT_BGRX:
        return AV_PIX_FMT_BGR0;
    case VIDEO_FORMAT_Y800:
        return AV_PIX_FMT_GRAY8;
    default:
        return AV_PIX_FMT_NONE;
    }
}

// Rows of each plane libobs hands over for a mapped format (for reading flipped frames).
int planeRows(video_format format, int plane, uint32_t height)
{
    // Rounded up so that an odd height keeps its last chroma row: 1080 gives 540, 1081 gives 541.
    const int chromaRows = static_cast<int>((height + 1) / 2);
    switch (format) {
    case VIDEO_FORMAT_I420:
        return plane == 0 ? static_cast<int>(height) : (plane <= 2 ? chromaRows : 0);
    case VIDEO_FORMAT_NV12:
        return plane == 0 ? static_cast<int>(height) : (plane == 1 ? chromaRows : 0);
    default:
        return plane == 0 ? static_cast<int>(height) : 0;
    }
}

// Brings the picture set-up back to empty. Each step accepts null and leaves null behind, so it
// may run on a half-built set-up or twice in a row. The pixels belong to frameBuffer and
// outBuffer; av_frame_free does not free them.
void freeSetup(FilterInfo* info)
{
    sws_freeContext(info->frameScaler);
    info->frameScaler = nullptr;
    av_frame_free(&info->framePicture);
    info->frameBuffer.reset();
    sws_freeContext(info->outScaler);
    info->outScaler = nullptr;
    av_frame_free(&info->outPicture);
    info->outBuffer.reset();
    info->cropBuffer.reset();
}

// The largest centred 8:9 window inside the frame, with even sides so that the chroma of the
// crop is whole. Where the 8:9 window at full width would be taller than a portrait frame,
// the full height is used instead.
void cropWindow(FilterInfo* info, uint32_t width, uint32_t height)
{
    // A 720x1280 frame gives 810 rows, which fit, so the window is 720x810 at cropY 235. 1920x1080
    // takes the other branch: 960x1080 at cropX 480. So does 1000x1100, since 1125 rows would not
    // fit.
    const bool fullWidth = width < height && static_cast<uint64_t>(width) * 9 / 8 <= height;
    if (fullWidth) {
        info->outWidth = static_cast<int>(width);
        info->outHeight = static_cast<int>(static_cast<uint64_t>(width) * 9 / 8);
    } else {
        info->outWidth = static_cast<int>(static_cast<uint64_t>(height) * 8 / 9);
        info->outHeight = static_cast<int>(height);
    }
    // Clears the lowest bit: 1000x1100 gives a width of 977, cut to 976. The offsets are worked
    // out afterwards, so they centre the rounded window.
    info->outWidth &= ~1;
    info->outHeight &= ~1;
    info->cropX = fullWidth ? 0 : (static_cast<int>(width) - info->outWidth) / 2;
    info->cropY = fullWidth ? (static_cast<int>(height) - info->outHeight) / 2 : 0;
}

// Rebuilds scalers and buffers for a new frame size or format, then joins the channel. On false
// the last* fields stay cleared, so filterVideo tries again with the next frame and passes frames
// through meanwhile.
bool setUp(FilterInfo* info, const struct obs_source_frame* frame)
{
    cropWindow(info, frame->width, frame->height);
    freeSetup(info);
    // The old set-up is gone: until one succeeds, no frame may count as already set up (a
    // frame of the old size and format would otherwise meet freed scalers).
    info->lastWidth = 0;
    // Zero matches no frame, as filterVideo returns early on empty ones.
    info->lastHeight = 0;
    info->lastFormat = VIDEO_FORMAT_NONE;
    const AVPixelFormat pixelFormat = mapFormat(frame->format);
    if (pixelFormat == AV_PIX_FMT_NONE) {
        blog(LOG_ERROR, "VXCOHOS:frame format error,format=%d", static_cast<int>(frame->format));
        return false;
    }
    // Rounding can leave nothing to scale: a landscape frame 2 pixels high gives a width of 2 * 8
    // / 9 = 0 after the rounding to even.
    if (info->outWidth < 2 || info->outHeight < 2) {
        blog(LOG_ERROR, "VXCOHOST: frame %ux%u too small to crop", frame->width, frame->height);
        return false;
    }
    const int width = static_cast<int>(frame->width);
    const int height = static_cast<int>(frame->height);
    // The first stage changes the pixel format and not the size, so the crop offsets hold in its
    // output and the cropping deals with I420 alone.
    info->frameScaler =
        sws_getContext(width, height, pixelFormat, width, height, AV_PIX_FMT_YUV420P,
                       SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
    // Whole-frame rows aligned to 32 bytes: odd or unaligned widths would otherwise send
    // swscale's aligned stores off their boundary. Only the line sizes are used to read it.
    info->framePicture = av_frame_alloc();
    // At 1366 pixels a luma row takes 1376 bytes and a chroma row 704 instead of 683, so readers
    // must step by linesize, not by width.
    const int frameSize = av_image_get_buffer_size(AV_PIX_FMT_YUV420P, width, height, 32);
    info->frameBuffer.reset(static_cast<uint8_t*>(av_mallocz(frameSize)));
    av_image_fill_arrays(info->framePicture->data, info->framePicture->linesize,
                         info->frameBuffer.get(), AV_PIX_FMT_YUV420P, width, height, 32);

    info->outScaler = sws_getContext(info->outWidth, info->outHeight, AV_PIX_FMT_YUV420P,
                                     kPictureWidth, kPictureHeight, AV_PIX_FMT_YUV420P,
                                     SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
    info->outPicture = av_frame_alloc();
    // Alignment 1 packs the planes without gaps, the same layout as cropBuffer, so either buffer
    // can serve as the final picture.
    const int outSize =
        av_image_get_buffer_size(AV_PIX_FMT_YUV420P, kPictureWidth, kPictureHeight, 1);
    info->outBuffer.reset(static_cast<uint8_t*>(av_mallocz(outSize)));
    av_image_fill_arrays(info->outPicture->data, info->outPicture->linesize, info->outBuffer.get(),
                         AV_PIX_FMT_YUV420P, kPictureWidth, kPictureHeight, 1);
    // Luma plus two quarter-size chroma planes: 960x1080 takes 1555200 bytes. Even sides make the
    // division exact.
    info->cropBuffer.reset(static_cast<uint8_t*>(
        av_mallocz(static_cast<size_t>(info->outHeight) * info->outWidth * 3 / 2)));
    if (!info->frameScaler || !info->outScaler || !info->frameBuffer || !info->outBuffer ||
        !info->cropBuffer) {
        blog(LOG_ERROR, "VXCOHOS:frame format error,format=%d", static_cast<int>(frame->format));
        freeSetup(info);
        return false;
    }
    info->lastWidth = frame->width;
    info->lastHeight = frame->height;
    info->lastFormat = frame->format;

    int joinResult = 0, profileResult = 0;
    // Joining waits for a usable frame and is repeated after each change of size or format. The
    // result is logged and does not fail the set-up, so the local picture works without a channel.
    joinEngineChannel(info, &joinResult, &profileResult);
    blog(LOG_INFO,
         "VXCOHOST:outWidth=%d,outHeight=%d,pixelFormat=%d,channelId=%s,uid=%s joinChannel",
         info->outWidth, info->outHeight, static_cast<int>(pixelFormat), info->channelId.c_str(),
         info->ownUserId.c_str());
    blog(LOG_INFO, "VXCOHOST:channelId=%s,uid=%s,ret=%d,profileRet=%d", info->channelId.c_str(),
         info->ownUserId.c_str(), joinResult, profileResult);
    blog(LOG_INFO, "VXCOHOST:filterInfo address0=%p,address1=%p", static_cast<void*>(info),
         static_cast<void*>(&filterInfo));
    return true;
}

// Copies row by row because the strides differ: the source rows carry padding and the parts
// outside the window. width counts bytes, which equal samples in 8-bit planes.
void copyPlane(uint8_t* dst, int dstStride, const uint8_t* src, int srcStride, int width, int rows)
{
    for (int row = 0; row < rows; ++row) {
        memcpy(dst + static_cast<size_t>(row) * dstStride,
               src + static_cast<size_t>(row) * srcStride, width);
    }
}

// ---- callbacks ----

const char* filterGetName(void*)
{
    return "agora_filter";
}

void* filterCreate(obs_data_t* settings, obs_source_t* source)
{
    (void)source;
    blog(LOG_INFO, "agorafilter create");
    FilterInfo* info;
    {
        // The scope ends before clearRemoteFrame, which locks sourceMutex itself: one thread
        // cannot lock a std::mutex twice.
        std::lock_guard<std::mutex> lock(filterMutex);
        if (filterInfo) {
            // The state is process-wide: a second filter would take it from the first.
            blog(LOG_ERROR, "VXCOHOST: agora_filter already exists, second filter refused");
            return nullptr;
        }
        info = new FilterInfo;
        std::lock_guard<std::mutex> sources(sourceMutex);
        filterInfo = info;
    }
    if (settings) {
        const char* channelId = obs_data_get_string(settings, "channelId");
        const char* ownUserId = obs_data_get_string(settings, "ownUserId");
        info->channelId = channelId ? channelId : "";
        info->ownUserId = ownUserId ? ownUserId : "";
    }
    blog(LOG_INFO, "VXCOHOST: channelId=%s,ownUserId=%s at filterCreate", info->channelId.c_str(),
         info->ownUserId.c_str());
    createEngine(info);
    clearRemoteFrame();
    // Last step: until now the engine's video callbacks return early, before they read the ids or
    // the queue.
    filterValid.store(1);
    return info;
}

void filterDestroy(void* data)
{
    // Held to the end, so a capture callback waiting for it wakes to a null filterInfo and not to
    // freed memory.
    std::lock_guard<std::mutex> lock(filterMutex);
    filterValid.store(0);
    if (filterInfo && filterInfo == data) {
        FilterInfo* info = filterInfo;
        teardownEngine(info);
        {
            // After this no engine thread can reach the state or its sources.
            std::lock_guard<std::mutex> sources(sourceMutex);
            filterInfo = nullptr;
        }
        freeSetup(info);
        delete info; // destroys localImageQueue with it
    }
    blog(LOG_INFO, "agorafilter destroy");
}

void filterUpdate(void*, obs_data_t*) {}

obs_properties_t* filterProperties(void*)
{
    return nullptr;
}

// Each path returns the frame it was given, also when the set-up fails, so the camera's picture
// goes on through libobs whatever happens to the co-host's copy.
struct obs_source_frame* filterVideo(void* data, struct obs_source_frame* frame)
{
    auto* info = static_cast<FilterInfo*>(data);
    if (!info || !frame || frame->width == 0 || frame->height == 0) {
        return frame;
    }
    const uint64_t started = tickCountMs();
    // Compared with the last successful set-up, so the costly rebuild and the join happen on a
    // change and not per frame.
    if (frame->width != info->lastWidth || frame->height != info->lastHeight ||
        frame->format != info->lastFormat) {
        if (!setUp(info, frame)) {
            return frame;
        }
    }

    // Whole frame to I420; a flipped frame is read from its last row upwards, every plane.
    const uint8_t* planes[4] = {};
    int strides[4] = {};
    for (int plane = 0; plane < 4; ++plane) {
        const int rows = planeRows(frame->format, plane, frame->height);
        if (rows == 0 || !frame->data[plane]) {
            continue;
        }
        strides[plane] = static_cast<int>(frame->linesize[plane]);
        planes[plane] = frame->data[plane];
        // With 1080 rows of 1920 bytes the pointer moves 1079 * 1920 = 2071680 bytes to the last
        // row, and a stride of -1920 walks back up.
        if (frame->flip) {
            planes[plane] += static_cast<size_t>(rows - 1) * frame->linesize[plane];
            strides[plane] = -strides[plane];
        }
    }
    sws_scale(info->frameScaler, planes, strides, 0, static_cast<int>(frame->height),
              info->framePicture->data, info->framePicture->linesize);

    // Crop the window into cropBuffer (packed I420).
    const int outWidth = info->outWidth;
    const int outHeight = info->outHeight;
    // The planes lie back to back: for 960x1080, U starts at byte 1036800 and V at 1296000.
    uint8_t* cropY = info->cropBuffer.get();
    uint8_t* cropU = cropY + static_cast<size_t>(outWidth) * outHeight;
    uint8_t* cropV = cropU + static_cast<size_t>(outWidth / 2) * (outHeight / 2);
    const uint8_t* const* src = info->framePicture->data;
    const int* srcStride = info->framePicture->linesize;
    copyPlane(cropY, outWidth,
              src[0] + static_cast<size_t>(info->cropY) * srcStride[0] + info->cropX, srcStride[0],
              outWidth, outHeight);
    // Chroma has half the resolution in both directions, so the offsets are halved: a cropX of 480
    // becomes 240.
    const size_t chromaOffsetU =
        static_cast<size_t>(info->cropY / 2) * srcStride[1] + info->cropX / 2;
    const size_t chromaOffsetV =
        static_cast<size_t>(info->cropY / 2) * srcStride[2] + info->cropX / 2;
    copyPlane(cropU, outWidth / 2, src[1] + chromaOffsetU, srcStride[1], outWidth / 2,
              outHeight / 2);
    copyPlane(cropV, outWidth / 2, src[2] + chromaOffsetV, srcStride[2], outWidth / 2,
              outHeight / 2);

    const uint8_t* picture = info->cropBuffer.get();
    // A 1024x576 frame crops to exactly 512x576 and is used straight from cropBuffer; other window
    // sizes go through outScaler into outBuffer.
    if (outWidth != kPictureWidth || outHeight != kPictureHeight) {
        const uint8_t* cropPlanes[4] = {cropY, cropU, cropV, nullptr};
        const int cropStrides[4] = {outWidth, outWidth / 2, outWidth / 2, 0};
        sws_scale(info->outScaler, cropPlanes, cropStrides, 0, outHeight, info->outPicture->data,
                  info->outPicture->linesize);
        picture = info->outBuffer.get();
    }
    info->localImageQueue.push(kPictureWidth, kPictureHeight, kPictureSize, picture,
                               frame->timestamp);

    // Taken after the scaling, so the slow work does not hold up the render callback, which needs
    // the same mutex.
    std::lock_guard<std::mutex> lock(sourceMutex);
    if (info->localSourceValid.load() && info->localSource) {
        struct obs_source_frame& local = info->localFrame;
        // The planes point into the final picture without a copy. The next frame overwrites that
        // buffer, which is fine because obs_source_output_video copies what it needs.
        local.data[0] = const_cast<uint8_t*>(picture);
        local.data[1] = const_cast<uint8_t*>(picture) + kPictureUOffset;
        local.data[2] = const_cast<uint8_t*>(picture) + kPictureVOffset;
        local.linesize[0] = kPictureWidth;
        local.linesize[1] = kPictureWidth / 2;
        local.linesize[2] = kPictureWidth / 2;
        local.width = kPictureWidth;
        local.height = kPictureHeight;
        local.format = VIDEO_FORMAT_I420;
        video_format_get_parameters(VIDEO_CS_601, VIDEO_RANGE_PARTIAL, local.color_matrix,
                                    local.color_range_min, local.color_range_max);
        local.full_range = false;
        local.flip = false;
        // Back-dated by the time spent here plus 50, as a plain number.
        local.timestamp = frame->timestamp - (tickCountMs() - started + 50);
        obs_source_output_video(info->localSource, &local);
    }
    return frame;
}

void filterRemove(void*, obs_source_t*)
{
    blog(LOG_INFO, "agorafilter filter_remove");
}

struct obs_source_info makeInfo()
{
    // Zeroed first, so callbacks not set below are null, which libobs takes as not provided.
    struct obs_source_info info = {};
    info.id = "agora_filter";
    info.type = OBS_SOURCE_TYPE_FILTER;
    info.output_flags = OBS_SOURCE_VIDEO;
    info.get_name = filterGetName;
    info.create = filterCreate;
    info.destroy = filterDestroy;
    info.get_properties = filterProperties;
    info.update = filterUpdate;
    info.filter_video = filterVideo;
    info.filter_remove = filterRemove;
    return info;
}

} // namespace

const struct obs_source_info& agoraFilterInfo()
{
    // Built on the first call, once even with several threads; the reference stays valid until the
    // process ends.
    static const struct obs_source_info info = makeInfo();
    return info;
}
