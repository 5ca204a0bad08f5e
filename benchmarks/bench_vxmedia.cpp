// vxmedia under a real load: 30 s of 1280x720 at 30 fps, x264 at 1800 kbit/s, to a local nginx
// RTMP ingest, with a moving test picture and a tone played by libobs's media source.
// Prints the start-up time to the first rendered frame, CPU use, lagged/skipped/dropped frames and
// the achieved bit rate against the configured one. Run by hand under an X server:
//   xvfb-run -a build/benchmarks/bench_vxmedia [seconds]
#include "RtmpIngest.h"

#include <obs.h>
#include <util/platform.h>

#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <numeric>
#include <vector>

using namespace vxtest;

namespace {

std::atomic<int> gStarted{0};
std::atomic<int> gStopped{0};

void onEvent(const char* name, int code, const char*)
{
    if (std::string(name) == "OBSStartStreaming")
        gStarted = 1;
    if (std::string(name) == "OBSStopStreaming")
        gStopped = code == 0 ? 1 : -1;
}

double seconds(const std::chrono::steady_clock::time_point& a,
               const std::chrono::steady_clock::time_point& b)
{
    return std::chrono::duration<double>(b - a).count();
}

double processCpuSeconds()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

} // namespace

int main(int argc, char** argv)
{
    const int duration = argc > 1 ? std::max(5, atoi(argv[1])) : 30;
    const int width = 1280, height = 720, fps = 30, kbps = 1800;
    const char* runDir = getenv("VX_RUN_DIR");
    std::string dataDir =
        std::string(runDir ? runDir : VX_RUN_DIR_DEFAULT) + "/data/plugins/%module%";

    MediaEnv media;
    writeFile(media.config + "/basic.json", basicJson(width, height, fps, kbps));
    std::string clip = media.dir.str("clip.mp4");
    run("timeout 60 ffmpeg -v error -y -f lavfi -i testsrc2=size=1280x720:rate=30:duration=10 "
        "-f lavfi -i sine=frequency=440:duration=10 -c:v libx264 -preset ultrafast -c:a aac "
        "-shortest " +
        clip);

    RtmpIngest ingest;
    if (!ingest.start()) {
        fprintf(stderr, "nginx RTMP ingest did not start\n%s", ingest.errorLog().c_str());
        return 1;
    }

    auto t0 = std::chrono::steady_clock::now();
    if (core_init(nullptr, media.plugins.c_str(), dataDir.c_str(), media.config.c_str(),
                  media.config.c_str(), media.log.c_str(), media.dir.str("crashes").c_str(),
                  nullptr) != 1) {
        fprintf(stderr, "core_init failed; see %s\n", media.log.c_str());
        return 1;
    }
    auto tInit = std::chrono::steady_clock::now();
    while (obs_get_total_frames() == 0 && seconds(t0, std::chrono::steady_clock::now()) < 30)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto tFrame = std::chrono::steady_clock::now();

    CoreCallback cb = onEvent;
    core_cb_set(&cb);
    core_create_new_source("ffmpeg_source", "clip", 1);
    std::string s = "{\"local_file\":\"" + clip + "\",\"is_local_file\":true,\"looping\":true}";
    core_set_source_settings("clip", s.c_str(), "");
    core_sceneitem_set_info("clip", 3);
    core_create_new_source("watermark", "watermark", 1);
    core_set_source_size("watermark", 100, 40);
    core_set_source_pos("watermark", width - 150, 0);

    if (!core_start_stream(ingest.url("bench").c_str())) {
        fprintf(stderr, "core_start_stream failed\n");
        return 1;
    }
    for (int i = 0; i < 1500 && !gStarted; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!gStarted) {
        fprintf(stderr, "the stream did not start\n");
        return 1;
    }

    const uint32_t lagged0 = obs_get_lagged_frames(), total0 = obs_get_total_frames();
    const uint32_t skipped0 = video_output_get_skipped_frames(obs_get_video());
    const double cpu0 = processCpuSeconds();
    os_cpu_usage_info_t* cpu = os_cpu_usage_info_start();
    auto tStream = std::chrono::steady_clock::now();
    std::vector<double> rates;
    for (int i = 0; i < duration; ++i) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        double rate = 0;
        core_get_stream_bitrate(&rate);
        if (i >= 3) // past the encoder's start
            rates.push_back(rate);
    }
    const double cpuPercent = os_cpu_usage_info_query(cpu);
    os_cpu_usage_info_destroy(cpu);
    const double wall = seconds(tStream, std::chrono::steady_clock::now());
    const double cpuSeconds = processCpuSeconds() - cpu0;
    int streamFps = 0, dropped = 0;
    double dropRate = 0;
    core_get_stream_fps(&streamFps);
    core_get_stream_dropframes_rate(&dropped, &dropRate);
    const uint32_t lagged = obs_get_lagged_frames() - lagged0,
                   rendered = obs_get_total_frames() - total0;
    const uint32_t skipped = video_output_get_skipped_frames(obs_get_video()) - skipped0;
    core_stop_stream();
    for (int i = 0; i < 1000 && !gStopped; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    const double average =
        rates.empty() ? 0 : std::accumulate(rates.begin(), rates.end(), 0.0) / double(rates.size());
    printf("vxmedia benchmark: %dx%d @ %d fps, x264 at %d kbit/s, %d s to a local RTMP ingest\n",
           width, height, fps, kbps, duration);
    printf("  core_init:                      %.0f ms\n", 1000 * seconds(t0, tInit));
    printf("  core_init to first frame:       %.0f ms\n", 1000 * seconds(t0, tFrame));
    printf("  CPU: process %.0f%% of one core, machine %.1f%% of all cores\n",
           100 * cpuSeconds / wall, cpuPercent);
    printf("  frames rendered %u, lagged %u, skipped by the encoder %u\n", rendered, lagged,
           skipped);
    printf("  stream frame rate %d fps, dropped %d (%.2f%%)\n", streamFps, dropped, dropRate);
    printf("  bit rate: %.0f kbit/s achieved against %d configured (%+.1f%%)\n", average, kbps,
           100.0 * (average - kbps) / kbps);
    printf("  of which video about %.0f kbit/s (%+.1f%%), the rest 128 kbit/s AAC audio and RTMP "
           "framing\n",
           average - 128.0, 100.0 * (average - 128.0 - kbps) / kbps);
    printf("  stream ended %s\n", gStopped == 1 ? "normally" : "with an error");
    fflush(stdout);
    ingest.stop();
    _exit(0); // see tests/vxmedia/vxmedia_test_main.cpp
}
