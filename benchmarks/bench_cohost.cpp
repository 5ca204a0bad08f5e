// The co-host filter's whole per-frame path (1280 x 720 NV12 camera frame: conversion, crop of
// the centred 8:9 window, scale to 512 x 576, queue), without and with the local preview source
// shown (the picture also handed to libobs), against the least work that gives the same picture:
// one bare swscale of that same 640 x 720 crop window, read in place, to 512 x 576 I420.
// Run under an X server (libobs wants one): xvfb-run -a build-release/benchmarks/bench_cohost
// Measured (build machine, 3 repetitions): bare scale of the window 1.43 ms, filter path 1.79 ms
// (1.25x), with the local preview 2.43 ms (1.7x); no allocation per frame.
// Goal: the path within 2x of the bare scale, and no allocation per warmed-up frame
// (counter "allocs_per_frame", operator new only; libobs's own frame copies use its allocator).

// First, so that its replacement operator new/delete stand before everything that calls them.
#include "AllocationCounter.h"

#include <X11/Xlib.h>
#include <benchmark/benchmark.h>
#include <obs-nix-platform.h>
#include <obs.h>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}

#include "FilterInfo.h"
#include "SourceTypes.h"

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;

struct obs_source_frame* cameraFrame()
{
    struct obs_source_frame* frame = obs_source_frame_create(VIDEO_FORMAT_NV12, kWidth, kHeight);
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            frame->data[0][y * frame->linesize[0] + x] = static_cast<uint8_t>(x + y);
        }
    }
    for (int y = 0; y < kHeight / 2; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            frame->data[1][y * frame->linesize[1] + x] = static_cast<uint8_t>(x * 3 + y);
        }
    }
    return frame;
}

void quietLog(int, const char*, va_list, void*) {}

// The filter's crop window of a 1280 x 720 frame: 640 x 720 from x = 320.
constexpr int kCropX = (kWidth - kHeight * 8 / 9) / 2;
constexpr int kCropWidth = kHeight * 8 / 9;

void BM_BareScaleCropWindowTo512x576(benchmark::State& state)
{
    struct obs_source_frame* frame = cameraFrame();
    SwsContext* scaler =
        sws_getContext(kCropWidth, kHeight, AV_PIX_FMT_NV12, kPictureWidth, kPictureHeight,
                       AV_PIX_FMT_YUV420P, SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
    uint8_t* out = static_cast<uint8_t*>(av_malloc(kPictureSize));
    uint8_t* planes[4];
    int lines[4];
    av_image_fill_arrays(planes, lines, out, AV_PIX_FMT_YUV420P, kPictureWidth, kPictureHeight, 1);
    // NV12: the window starts kCropX luma bytes in, and kCropX bytes (kCropX / 2 U,V pairs) into
    // each chroma row.
    const uint8_t* src[4] = {frame->data[0] + kCropX, frame->data[1] + kCropX, nullptr, nullptr};
    const int srcLines[4] = {static_cast<int>(frame->linesize[0]),
                             static_cast<int>(frame->linesize[1]), 0, 0};
    for (auto _ : state) {
        sws_scale(scaler, src, srcLines, 0, kHeight, planes, lines);
        benchmark::DoNotOptimize(out[0]);
    }
    av_free(out);
    sws_freeContext(scaler);
    obs_source_frame_destroy(frame);
}
BENCHMARK(BM_BareScaleCropWindowTo512x576)->Unit(benchmark::kMicrosecond);

// libobs without video, enough for sources and their async frames. It wants an X server for
// its hot keys even so: the benchmark runs under xvfb-run.
bool startObs()
{
    static const bool started = [] {
        base_set_log_handler(quietLog, nullptr);
        Display* display = XOpenDisplay(nullptr);
        if (!display)
            return false;
        obs_set_nix_platform(OBS_NIX_PLATFORM_X11_EGL);
        obs_set_nix_platform_display(display);
        if (!obs_startup("en-US", nullptr, nullptr))
            return false;
        obs_register_source(&localAgoraVideoSourceInfo());
        return true;
    }();
    return started;
}

// local: also show the picture on a local_agora_video source, whose frames a consumer takes
// as libobs's video thread would.
void filterPath(benchmark::State& state, bool local)
{
    if (local && !startObs()) {
        state.SkipWithError("libobs did not start");
        return;
    }
    base_set_log_handler(quietLog, nullptr);
    setenv("VXLIVE_SETTINGS", "/nonexistent/settings.ini", 1); // no engine: pictures stay queued
    const struct obs_source_info& filter = agoraFilterInfo();
    void* data = filter.create(nullptr, nullptr);
    obs_source_t* preview =
        local ? obs_source_create("local_agora_video", "local", nullptr, nullptr) : nullptr;
    if (local && !preview) {
        filter.destroy(data);
        state.SkipWithError("no local_agora_video source");
        return;
    }
    struct obs_source_frame* frame = cameraFrame();
    auto takeShown = [preview] {
        if (obs_source_frame* shown = preview ? obs_source_get_frame(preview) : nullptr)
            obs_source_release_frame(preview, shown);
    };
    for (int i = 0; i < 20; ++i) { // set-up, and the queue's records all made
        filter.filter_video(data, frame);
        takeShown();
    }
    const long before = vxtest::allocations.load();
    for (auto _ : state) {
        benchmark::DoNotOptimize(filter.filter_video(data, frame));
        takeShown();
    }
    if (vxtest::kAllocationsCounted) {
        state.counters["allocs_per_frame"] =
            benchmark::Counter(static_cast<double>(vxtest::allocations.load() - before) /
                               static_cast<double>(state.iterations()));
    }
    obs_source_release(preview);
    filter.destroy(data);
    obs_source_frame_destroy(frame);
}

void BM_CohostFilterPath(benchmark::State& state)
{
    filterPath(state, false);
}
BENCHMARK(BM_CohostFilterPath)->Unit(benchmark::kMicrosecond);

void BM_CohostFilterPathWithLocalPreview(benchmark::State& state)
{
    filterPath(state, true);
}
BENCHMARK(BM_CohostFilterPathWithLocalPreview)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
