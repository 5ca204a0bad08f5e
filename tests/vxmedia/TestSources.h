// libobs source types played by tests: a camera-like source sending a two-colour I420 picture
// 30 times a second from its own thread (as a capture device does), and an asynchronous filter
// that notes the pixel format of the pictures it is handed.
#pragma once

#include "Picture.h"

#include <obs-module.h>
#include <util/platform.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace vxtest {

// BT.709, limited range: what a camera sends.
inline void rgbToYuv709(const Rgb& c, uint8_t& y, uint8_t& u, uint8_t& v)
{
    const double r = c.r / 255.0, g = c.g / 255.0, b = c.b / 255.0;
    const double luma = 0.2126 * r + 0.7152 * g + 0.0722 * b;
    y = static_cast<uint8_t>(16 + 219 * luma + 0.5);
    u = static_cast<uint8_t>(128 + 224 * (b - luma) / 1.8556 + 0.5);
    v = static_cast<uint8_t>(128 + 224 * (r - luma) / 1.5748 + 0.5);
}

// "test_camera": 320 x 180, left half kLeft, right half kRight.
class TestCamera
{
public:
    static constexpr int kWidth = 320, kHeight = 180;
    static constexpr Rgb kLeft{200, 40, 160};
    static constexpr Rgb kRight{30, 90, 220};

    static void registerType()
    {
        obs_source_info info = {};
        info.id = "test_camera";
        info.type = OBS_SOURCE_TYPE_INPUT;
        info.output_flags = OBS_SOURCE_ASYNC_VIDEO;
        info.get_name = [](void*) { return "Test camera"; };
        info.create = [](obs_data_t*, obs_source_t* s) -> void* { return new TestCamera(s); };
        info.destroy = [](void* d) { delete static_cast<TestCamera*>(d); };
        obs_register_source(&info);
    }

private:
    obs_source_t* mSource;
    std::atomic<bool> mStop{false};
    std::vector<uint8_t> mY, mU, mV;
    std::thread mThread;

    explicit TestCamera(obs_source_t* source)
        : mSource(source), mY(kWidth * kHeight), mU(kWidth * kHeight / 4), mV(kWidth * kHeight / 4)
    {
        uint8_t y[2], u[2], v[2];
        rgbToYuv709(kLeft, y[0], u[0], v[0]);
        rgbToYuv709(kRight, y[1], u[1], v[1]);
        for (int row = 0; row < kHeight; ++row)
            for (int x = 0; x < kWidth; ++x)
                mY[row * kWidth + x] = y[x >= kWidth / 2];
        for (int row = 0; row < kHeight / 2; ++row)
            for (int x = 0; x < kWidth / 2; ++x) {
                mU[row * kWidth / 2 + x] = u[x >= kWidth / 4];
                mV[row * kWidth / 2 + x] = v[x >= kWidth / 4];
            }
        mThread = std::thread([this] { run(); });
    }
    ~TestCamera()
    {
        mStop = true;
        mThread.join();
    }

    void run()
    {
        obs_source_frame frame = {};
        frame.data[0] = mY.data();
        frame.data[1] = mU.data();
        frame.data[2] = mV.data();
        frame.linesize[0] = kWidth;
        frame.linesize[1] = frame.linesize[2] = kWidth / 2;
        frame.width = kWidth;
        frame.height = kHeight;
        frame.format = VIDEO_FORMAT_I420;
        video_format_get_parameters(VIDEO_CS_709, VIDEO_RANGE_PARTIAL, frame.color_matrix,
                                    frame.color_range_min, frame.color_range_max);
        while (!mStop) {
            frame.timestamp = os_gettime_ns();
            obs_source_output_video(mSource, &frame);
            std::this_thread::sleep_for(std::chrono::milliseconds(33));
        }
    }
};

// "test_probe_filter": remembers the format of the last picture it saw (VIDEO_FORMAT_NONE
// before the first).
struct ProbeFilter
{
    static inline std::atomic<int> lastFormat{VIDEO_FORMAT_NONE};

    static void registerType()
    {
        obs_source_info info = {};
        info.id = "test_probe_filter";
        info.type = OBS_SOURCE_TYPE_FILTER;
        info.output_flags = OBS_SOURCE_ASYNC_VIDEO;
        info.get_name = [](void*) { return "Probe"; };
        info.create = [](obs_data_t*, obs_source_t*) -> void* { return new int(0); };
        info.destroy = [](void* d) { delete static_cast<int*>(d); };
        info.filter_video = [](void*, obs_source_frame* frame) {
            lastFormat = frame ? frame->format : VIDEO_FORMAT_NONE;
            return frame;
        };
        obs_register_source(&info);
    }
};

// Puts a test camera into the scene at (x, y), shown at w x h, and adds the middles of its two
// halves to the scene's probes.
inline bool addTestCamera(KnownScene& scene, const char* name, int x, int y, int w, int h)
{
    if (core_create_new_source("test_camera", name, 1) != 0)
        return false;
    core_set_source_size(name, w, h);
    scene.probes.push_back({"camera left half", x + w / 4, y + h / 2, TestCamera::kLeft});
    scene.probes.push_back({"camera right half", x + w * 3 / 4, y + h / 2, TestCamera::kRight});
    return core_set_source_pos(name, x, y);
}

} // namespace vxtest
