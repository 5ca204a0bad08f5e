// libobs started in the test process the way the media library starts it under Xvfb, with
// the log captured, a stand-in camera (an asynchronous video source of the test's own) and a
// probe filter that records every frame passing through the source it sits on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <X11/Xlib.h>
#include <gtest/gtest.h>
#include <obs-module.h>
#include <obs-nix-platform.h>
#include <obs.h>
#include <util/platform.h>

#include "ObsLogCapture.h"

namespace obstest {

// ---- a recorded frame ----

struct Picture
{
    uint32_t width = 0, height = 0;
    video_format format = VIDEO_FORMAT_NONE;
    std::vector<std::vector<uint8_t>> planes; // tightly packed rows
    uint64_t timestamp = 0;
    // How libobs is told to turn the planes into colours.
    bool fullRange = false;
    float colorMatrix[16] = {};
    float colorRangeMin[3] = {};
    float colorRangeMax[3] = {};

    // x counts bytes, not pixels: in the second NV12 plane, column pair k has U at x = 2k and V at
    // 2k + 1. The row length is worked back from the packed plane, so a 640x360 NV12 chroma plane
    // gives 115200 bytes / 180 rows = 640. The plane must exist and the picture must not be empty.
    uint8_t at(int plane, int x, int y) const
    {
        const int rowBytes = static_cast<int>(planes[plane].size() / rows(plane));
        return planes[plane][static_cast<size_t>(y) * rowBytes + x];
    }
    // Only I420 and NV12 halve their chroma vertically, rounding up so an odd last row keeps its
    // colour: height 257 gives 129 rows.
    int rows(int plane) const
    {
        const bool chroma =
            plane > 0 && (format == VIDEO_FORMAT_I420 || format == VIDEO_FORMAT_NV12);
        return chroma ? static_cast<int>((height + 1) / 2) : static_cast<int>(height);
    }
};

// A format not listed counts as one plane, which suits the packed ones and Y800. Another planar
// format needs its own case here, in planeRowBytes and, if its chroma is halved vertically, in
// Picture::rows.
inline int planeCount(video_format format)
{
    switch (format) {
    case VIDEO_FORMAT_I420:
    case VIDEO_FORMAT_I444:
        return 3;
    case VIDEO_FORMAT_NV12:
        return 2;
    default:
        return 1;
    }
}

// Bytes of real picture data in one row, without the padding that linesize may include. Odd widths
// round up to whole chroma samples: for width 331, an I420 chroma row has 166 bytes and an NV12
// one 166 pairs, or 332 bytes. Unlisted formats are taken as four bytes a pixel.
inline int planeRowBytes(video_format format, int plane, uint32_t width)
{
    switch (format) {
    case VIDEO_FORMAT_I420:
        return plane == 0 ? width : (width + 1) / 2;
    case VIDEO_FORMAT_NV12:
        return plane == 0 ? width : ((width + 1) / 2) * 2;
    case VIDEO_FORMAT_I444:
    case VIDEO_FORMAT_Y800:
        return width;
    case VIDEO_FORMAT_YUY2:
    case VIDEO_FORMAT_UYVY:
    case VIDEO_FORMAT_YVYU:
        return width * 2;
    default:
        return width * 4;
    }
}

// Makes a deep copy, so the Picture stays valid after libobs reuses or frees the frame.
inline Picture capture(const struct obs_source_frame* frame)
{
    Picture picture;
    picture.width = frame->width;
    picture.height = frame->height;
    picture.format = frame->format;
    picture.timestamp = frame->timestamp;
    picture.fullRange = frame->full_range;
    memcpy(picture.colorMatrix, frame->color_matrix, sizeof picture.colorMatrix);
    memcpy(picture.colorRangeMin, frame->color_range_min, sizeof picture.colorRangeMin);
    memcpy(picture.colorRangeMax, frame->color_range_max, sizeof picture.colorRangeMax);
    for (int plane = 0; plane < planeCount(frame->format); ++plane) {
        picture.planes.emplace_back();
        const int rowBytes = planeRowBytes(frame->format, plane, frame->width);
        // rows() reads the picture's own format and height, so both have to be set before this
        // loop.
        const int rows = picture.rows(plane);
        auto& out = picture.planes.back();
        out.resize(static_cast<size_t>(rowBytes) * rows);
        // Copied row by row because the two sides step differently: the frame by linesize, which
        // may be wider than the data, and the copy by rowBytes.
        for (int row = 0; row < rows; ++row) {
            memcpy(out.data() + static_cast<size_t>(row) * rowBytes,
                   frame->data[plane] + static_cast<size_t>(row) * frame->linesize[plane],
                   rowBytes);
        }
    }
    return picture;
}

// ---- probe filter ----

struct Probe
{
    // Guards pictures, count and watch, which the filter callback uses while a test waits or
    // resets.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Picture> pictures; // the last few
    // Total since the probe was created; neither the trimming of pictures nor reset() lowers it.
    int count = 0;
    // Sees every picture as it passes, under the mutex.
    std::function<void(const Picture&)> watch;

    // Waits until a picture satisfying accept has arrived after the first `after` ones.
    template <typename Accept> bool waitFor(Accept accept, Picture* out, int timeoutMs = 5000)
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The held pictures are checked before any waiting, so one that arrived earlier can
        // satisfy the call. accept runs with the mutex held and must not call back into waitFor or
        // reset.
        return changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            for (const Picture& picture : pictures) {
                if (accept(picture)) {
                    // out may be null when only the arrival matters.
                    if (out) {
                        *out = picture;
                    }
                    return true;
                }
            }
            return false;
        });
    }
    // Forgets the held pictures so that a following waitFor can match only later ones; count and
    // watch stay as they are.
    void reset()
    {
        std::lock_guard<std::mutex> lock(mutex);
        pictures.clear();
    }
};

// libobs owns each Probe: create allocates it, the same pointer comes back as data in the other
// callbacks, and destroy deletes it. The lambdas capture nothing, which lets them convert to the
// plain function pointers libobs takes.
inline struct obs_source_info probeInfo()
{
    struct obs_source_info info = {};
    info.id = "vxtest_probe";
    info.type = OBS_SOURCE_TYPE_FILTER;
    info.output_flags = OBS_SOURCE_ASYNC_VIDEO;
    info.get_name = [](void*) -> const char* { return "vxtest_probe"; };
    info.create = [](obs_data_t*, obs_source_t*) -> void* { return new Probe; };
    info.destroy = [](void* data) { delete static_cast<Probe*>(data); };
    info.filter_video = [](void* data, struct obs_source_frame* frame) {
        auto* probe = static_cast<Probe*>(data);
        // The copy is made before locking, so a waiting test is not held up by it.
        Picture picture = capture(frame);
        std::lock_guard<std::mutex> lock(probe->mutex);
        // watch has to run before the move below, which leaves picture without its planes.
        if (probe->watch) {
            probe->watch(picture);
        }
        probe->pictures.push_back(std::move(picture));
        // Keeps at most four: a fifth picture pushes out the oldest.
        if (probe->pictures.size() > 4) {
            probe->pictures.erase(probe->pictures.begin());
        }
        probe->count++;
        probe->changed.notify_all();
        // Handing back the same frame passes it on unchanged to whatever follows the probe.
        return frame;
    };
    return info;
}

// ---- stand-in camera ----

inline struct obs_source_info cameraInfo()
{
    struct obs_source_info info = {};
    info.id = "vxtest_camera";
    info.type = OBS_SOURCE_TYPE_INPUT;
    info.output_flags = OBS_SOURCE_ASYNC_VIDEO;
    info.get_name = [](void*) -> const char* { return "vxtest_camera"; };
    // The source pointer itself serves as the instance data, so nothing is allocated and destroy
    // has nothing to free.
    info.create = [](obs_data_t*, obs_source_t* source) -> void* { return source; };
    info.destroy = [](void*) {};
    return info;
}

// ---- libobs for the whole test program ----

class ObsEnvironment
{
public:
    // The first call starts libobs and later calls return the same object, even after a failed
    // start or a shutdown, so callers need to check started().
    static ObsEnvironment& get()
    {
        static ObsEnvironment environment;
        return environment;
    }
    bool started() const { return mStarted; }
    obs_module_t* module() const { return mModule; }
    LogCapture log;
    bool moduleLoadLogged = false;

private:
    ObsEnvironment()
    {
        // Installed first so that the lines libobs writes while starting are caught too.
        base_set_log_handler(&LogCapture::handler, &log);
        // The platform and its display have to be set before obs_startup, which uses them. If any
        // step from here on fails, the constructor returns early and started() stays false.
        obs_set_nix_platform(OBS_NIX_PLATFORM_X11_EGL);
        mDisplay = XOpenDisplay(nullptr);
        if (!mDisplay) {
            return;
        }
        obs_set_nix_platform_display(mDisplay);
        if (!obs_startup("en-US", nullptr, nullptr)) {
            return;
        }
        struct obs_video_info video = {};
        video.graphics_module = "libobs-opengl";
        video.fps_num = 30;
        video.fps_den = 1;
        video.base_width = video.output_width = 640;
        video.base_height = video.output_height = 360;
        video.output_format = VIDEO_FORMAT_NV12;
        video.gpu_conversion = true;
        video.colorspace = VIDEO_CS_709;
        video.range = VIDEO_RANGE_PARTIAL;
        video.scale_type = OBS_SCALE_BICUBIC;
        if (obs_reset_video(&video) != OBS_VIDEO_SUCCESS) {
            return;
        }
        static const struct obs_source_info probe = probeInfo();
        static const struct obs_source_info camera = cameraInfo();
        obs_register_source(&probe);
        obs_register_source(&camera);
        // Without VX_RUN_DIR the plug-in is looked for in ./plugins under the working directory.
        const char* runDir = getenv("VX_RUN_DIR");
        std::string path = std::string(runDir ? runDir : ".") + "/plugins/vxcohost.so";
        if (obs_open_module(&mModule, path.c_str(), nullptr) != MODULE_SUCCESS ||
            !obs_init_module(mModule)) {
            return;
        }
        // The message must match in full and appear exactly once, so a module loaded twice also
        // gives false. It does not affect started().
        moduleLoadLogged = log.count(LOG_INFO, "agorafilter obs_module_load") == 1;
        mStarted = true;
    }

public:
    // libobs's threads must be gone before the process's static objects go.
    void shutdown()
    {
        // Skipped if start-up never got as far as libobs. The log handler is removed only
        // afterwards, so shutdown messages are still captured, and the display is closed last
        // because libobs draws through it.
        if (obs_initialized()) {
            obs_shutdown();
        }
        base_set_log_handler(nullptr, nullptr);
        if (mDisplay) {
            XCloseDisplay(mDisplay);
            mDisplay = nullptr;
        }
        mStarted = false;
    }

private:
    Display* mDisplay = nullptr;
    obs_module_t* mModule = nullptr;
    bool mStarted = false;
};

// Shuts libobs down after the last test (register with AddGlobalTestEnvironment).
class ObsShutdown : public ::testing::Environment
{
public:
    // If no test has called get(), this call is the one that starts libobs, just before shutting
    // it down.
    void TearDown() override { ObsEnvironment::get().shutdown(); }
};

// An I420/NV12/other frame of the given size filled by fill(plane, x, y).
template <typename Fill>
struct obs_source_frame* makeFrame(video_format format, uint32_t width, uint32_t height, Fill fill)
{
    // The caller owns the returned frame and frees it with obs_source_frame_destroy.
    struct obs_source_frame* frame = obs_source_frame_create(format, width, height);
    // Holds no planes; it only lends its rows() calculation.
    Picture shape;
    shape.width = width;
    shape.height = height;
    shape.format = format;
    for (int plane = 0; plane < planeCount(format); ++plane) {
        const int rowBytes = planeRowBytes(format, plane, width);
        for (int y = 0; y < shape.rows(plane); ++y) {
            // x runs over bytes, as in Picture::at, so a YUY2 row 4 pixels wide calls fill with x
            // from 0 to 7. Padding beyond rowBytes is left alone.
            for (int x = 0; x < rowBytes; ++x) {
                frame->data[plane][static_cast<size_t>(y) * frame->linesize[plane] + x] =
                    fill(plane, x, y);
            }
        }
    }
    return frame;
}

} // namespace obstest
