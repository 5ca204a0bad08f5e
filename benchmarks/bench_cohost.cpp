// The co-host filter's whole per-frame path (1280 x 720 NV12 camera frame: conversion, crop,
// scale to 512 x 576, queue) against one bare swscale of the same frame to 512 x 576.
// Goal: the path within 2x of the bare scale, and no allocation per warmed-up frame
// (counter "allocs_per_frame").

// The allocation counter replaces operator new/delete with malloc/free; GCC cannot see that
// the pair matches once they are inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <atomic>
#include <cstdlib>
#include <new>

#include <benchmark/benchmark.h>
#include <obs.h>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}

#include "SourceTypes.h"

static std::atomic<long> gAllocations{0};
void* operator new(size_t size)
{
    gAllocations++;
    if (void* p = malloc(size ? size : 1)) {
        return p;
    }
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept
{
    free(p);
}
void operator delete(void* p, size_t) noexcept
{
    free(p);
}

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

void BM_BareScaleNv12To512x576(benchmark::State& state)
{
    struct obs_source_frame* frame = cameraFrame();
    SwsContext* scaler =
        sws_getContext(kWidth, kHeight, AV_PIX_FMT_NV12, 512, 576, AV_PIX_FMT_YUV420P,
                       SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
    uint8_t* out =
        static_cast<uint8_t*>(av_malloc(av_image_get_buffer_size(AV_PIX_FMT_YUV420P, 512, 576, 1)));
    uint8_t* planes[4];
    int lines[4];
    av_image_fill_arrays(planes, lines, out, AV_PIX_FMT_YUV420P, 512, 576, 1);
    const uint8_t* src[4] = {frame->data[0], frame->data[1], nullptr, nullptr};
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
BENCHMARK(BM_BareScaleNv12To512x576)->Unit(benchmark::kMicrosecond);

void BM_CohostFilterPath(benchmark::State& state)
{
    base_set_log_handler(quietLog, nullptr);
    setenv("VXLIVE_SETTINGS", "/nonexistent/settings.ini", 1); // no engine: pictures stay queued
    const struct obs_source_info& filter = agoraFilterInfo();
    void* data = filter.create(nullptr, nullptr);
    struct obs_source_frame* frame = cameraFrame();
    for (int i = 0; i < 20; ++i) { // set-up, and the queue's records all made
        filter.filter_video(data, frame);
    }
    const long before = gAllocations.load();
    for (auto _ : state) {
        benchmark::DoNotOptimize(filter.filter_video(data, frame));
    }
    state.counters["allocs_per_frame"] =
        benchmark::Counter(static_cast<double>(gAllocations.load() - before) /
                           static_cast<double>(state.iterations()));
    filter.destroy(data);
    obs_source_frame_destroy(frame);
    base_set_log_handler(nullptr, nullptr);
}
BENCHMARK(BM_CohostFilterPath)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
