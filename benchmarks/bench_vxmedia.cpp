// vxmedia under a broadcast's load, side by side with ffmpeg doing the same job.
//
// Scene: a live camera-like source (a moving test picture generated at 1280x720, 30 fps, in
// I420 as a camera delivers it, with a 440 Hz tone as its sound) fitted to the canvas, and the
// watermark. vxmedia streams it with x264 at 1800 kbit/s (veryfast, main, CBR, keyframe every
// 2 s) and 128 kbit/s AAC to a local nginx RTMP ingest. Then, in the same run, the ffmpeg
// command line encodes the same generated picture and tone with the same settings to the same
// ingest. Both are measured over the same steady-state window (after a warm-up).
//
// Prints: start-up (core_init to the first encoded frame that shows the camera picture and the
// watermark, found by decoding the recording); CPU as a share of one core, per thread group
// (renderer, encoder, audio, network, input, other) from /proc/self/task; lagged, skipped and
// dropped frames; bit rate; ffmpeg's CPU and the ratio of CPU per second of video.
// Run by hand from a Release build under an X server:
//   xvfb-run -a -s "-screen 0 1920x1080x24" build/benchmarks/bench_vxmedia [seconds] [--threads]
//   [--profile]   (--threads lists every thread, --profile adds libobs's timing of its stages)
//
// Measured on the 8-core build machine (Mesa llvmpipe under Xvfb, 30 s, run in its own
// high-priority scheduling group while other builds kept the load at 40-50):
//   first encoded frame of the scene 1.4-1.5 s after core_init; vxmedia 380% of one core
//   (renderer 283%, x264 and its video thread 81%, audio 7%, camera 8%, RTMP 1%) against
//   ffmpeg's 104%: 3.6x; 91 of 899 frames lagged.
//   Before the CPU conversion of camera pictures the renderer spent about 185 ms of CPU per
//   drawn frame and drew only 18 frames a second (3.6x as well, but on repeated frames); now
//   105 ms and 27 a second. The rest of the renderer's time, from libobs's stage timings and
//   single-threaded llvmpipe runs: about half is drawing the camera into the canvas (libobs
//   draws every scene item with sRGB-correct blending, which llvmpipe computes per pixel in
//   floating point), a quarter the NV12 conversion passes (Y at full size, UV at a quarter),
//   the rest the read-back of the NV12 planes, clearing the canvas and llvmpipe's eight
//   threads meeting for every pass. Those passes belong to libobs's own compositing and have
//   no switch in libobs 29; the 3x goal and 0 lagged frames are not reached on this machine.
#include "Picture.h"
#include "ProcCpu.h"
#include "RtmpIngest.h"

#include <obs-module.h>
#include <util/platform.h>
#include <util/profiler.h>
#include <util/threading.h>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavutil/frame.h>
}

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <numeric>
#include <thread>
#include <vector>

using namespace vxtest;
using namespace vxbench;

namespace {

constexpr int kWidth = 1280, kHeight = 720, kFps = 30, kKbps = 1800;
constexpr int kWarmupSeconds = 3;
// The generated picture and tone, for both sides.
const char* const kPicture = "testsrc2=size=1280x720:rate=30";
constexpr int kToneHz = 440, kSampleRate = 48000;

using Clock = std::chrono::steady_clock;

double since(Clock::time_point a, Clock::time_point b = Clock::now())
{
    return std::chrono::duration<double>(b - a).count();
}

// ---- the camera: a libobs async source fed by its own thread, as a capture device is ----

class GeneratedCamera
{
public:
    explicit GeneratedCamera(obs_source_t* source) : mSource(source)
    {
        mThread = std::thread([this] { run(); });
    }
    ~GeneratedCamera()
    {
        mStop = true;
        mThread.join();
    }

    static void registerType()
    {
        obs_source_info info = {};
        info.id = "bench_camera";
        info.type = OBS_SOURCE_TYPE_INPUT;
        info.output_flags = OBS_SOURCE_ASYNC_VIDEO | OBS_SOURCE_AUDIO;
        info.get_name = [](void*) { return "Generated camera"; };
        info.create = [](obs_data_t*, obs_source_t* s) -> void* { return new GeneratedCamera(s); };
        info.destroy = [](void* d) { delete static_cast<GeneratedCamera*>(d); };
        obs_register_source(&info);
    }

private:
    obs_source_t* mSource;
    std::atomic<bool> mStop{false};
    std::thread mThread;

    void run()
    {
        os_set_thread_name("bench: camera");
        AVFilterGraph* graph = avfilter_graph_alloc();
        AVFilterInOut* in = nullptr;
        AVFilterInOut* out = nullptr;
        AVFilterContext* sink = nullptr;
        std::string desc = std::string(kPicture) + ",format=yuv420p";
        if (avfilter_graph_create_filter(&sink, avfilter_get_by_name("buffersink"), "out", nullptr,
                                         nullptr, graph) < 0)
            return;
        out = avfilter_inout_alloc();
        out->name = av_strdup("out");
        out->filter_ctx = sink;
        if (avfilter_graph_parse_ptr(graph, desc.c_str(), &out, &in, nullptr) < 0 ||
            avfilter_graph_config(graph, nullptr) < 0) {
            fprintf(stderr, "cannot build the test picture %s\n", desc.c_str());
            avfilter_inout_free(&in);
            avfilter_inout_free(&out);
            avfilter_graph_free(&graph);
            return;
        }
        avfilter_inout_free(&in);
        avfilter_inout_free(&out);

        AVFrame* picture = av_frame_alloc();
        const uint32_t samplesPerFrame = kSampleRate / kFps;
        std::vector<int16_t> tone(samplesPerFrame);
        uint64_t sample = 0;
        const uint64_t start = os_gettime_ns();
        for (uint64_t n = 0; !mStop; ++n) {
            if (av_buffersink_get_frame(sink, picture) < 0)
                break;
            os_sleepto_ns(start + n * 1000000000ULL / kFps); // a camera's pace
            const uint64_t now = os_gettime_ns();

            obs_source_frame frame = {};
            for (int p = 0; p < 3; ++p) {
                frame.data[p] = picture->data[p];
                frame.linesize[p] = static_cast<uint32_t>(picture->linesize[p]);
            }
            frame.width = static_cast<uint32_t>(picture->width);
            frame.height = static_cast<uint32_t>(picture->height);
            frame.format = VIDEO_FORMAT_I420;
            frame.timestamp = now;
            video_format_get_parameters(VIDEO_CS_709, VIDEO_RANGE_PARTIAL, frame.color_matrix,
                                        frame.color_range_min, frame.color_range_max);
            obs_source_output_video(mSource, &frame);
            av_frame_unref(picture);

            for (auto& s : tone)
                s = static_cast<int16_t>(
                    8000 * std::sin(2 * M_PI * kToneHz * double(sample++) / kSampleRate));
            obs_source_audio audio = {};
            audio.data[0] = reinterpret_cast<const uint8_t*>(tone.data());
            audio.frames = samplesPerFrame;
            audio.speakers = SPEAKERS_MONO;
            audio.format = AUDIO_FORMAT_16BIT;
            audio.samples_per_sec = kSampleRate;
            audio.timestamp = now;
            obs_source_output_audio(mSource, &audio);
        }
        av_frame_free(&picture);
        avfilter_graph_free(&graph);
    }
};

// ---- CPU per thread group ----

const char* groupOf(const std::string& name, bool isMain)
{
    if (isMain)
        return "benchmark (main thread)";
    if (name.rfind("libobs: graph", 0) == 0 || name.rfind("llvmpipe", 0) == 0 ||
        name.rfind("gallium", 0) == 0 || name.rfind("lp:", 0) == 0)
        return "renderer (libobs graphics + llvmpipe)";
    if (name.rfind("video-io", 0) == 0 || name.rfind("x264", 0) == 0 ||
        name.rfind("obs-x264", 0) == 0)
        return "encoder (video output + x264)";
    if (name.find("audio") != std::string::npos)
        return "audio (mix + AAC)";
    if (name.find("rtmp") != std::string::npos)
        return "network (RTMP)";
    if (name.rfind("bench: camera", 0) == 0)
        return "input (generated camera)";
    return nullptr;
}

// x264 names none of its threads: they carry the name of the thread that opened the encoder.
// Those that appear when the stream starts and carry the program's name are x264's.
struct GroupCpu
{
    std::map<std::string, double> seconds;
    double total = 0;
};

GroupCpu groupDelta(const std::map<int, ThreadCpu>& before, const std::map<int, ThreadCpu>& after,
                    const std::map<int, ThreadCpu>& beforeStream, double processDelta,
                    bool listThreads)
{
    GroupCpu g;
    const int self = getpid();
    std::string program;
    if (auto it = after.find(self); it != after.end())
        program = it->second.name;
    double live = 0;
    for (const auto& [tid, t] : after) {
        double start = 0;
        if (auto it = before.find(tid); it != before.end())
            start = it->second.seconds;
        const double d = t.seconds - start;
        const char* group = groupOf(t.name, tid == self);
        if (!group && t.name == program && !beforeStream.count(tid))
            group = "encoder (video output + x264)";
        if (!group)
            group = "other";
        g.seconds[group] += d;
        live += d;
        if (listThreads && d > 0.005)
            printf("    thread %-28s %6.2f s  -> %s\n", t.name.c_str(), d, group);
    }
    if (processDelta - live > 0.005)
        g.seconds["threads ended in the window"] += processDelta - live;
    g.total = processDelta;
    return g;
}

// ---- the recording ----

// The first frame (display order) that shows the camera's picture (and the watermark when
// asked), or -1.
int firstSceneFrame(const std::vector<RgbImage>& frames, bool withWatermark)
{
    for (const auto& f : frames) {
        // The watermark's circle (placed at width - 150, 10 at 100 x 40; circle at 17,20 r 8).
        bool watermark =
            !withWatermark || near(f.at(kWidth - 150 + 12, 10 + 20), Rgb{255, 77, 106}, 40);
        // The camera: the canvas is black until its first picture is drawn.
        long sum = 0;
        int n = 0;
        for (int y = 40; y < kHeight; y += 80)
            for (int x = 40; x < kWidth / 2; x += 80, ++n) {
                Rgb c = f.at(x, y);
                sum += c.r + c.g + c.b;
            }
        if (watermark && sum / n > 60)
            return f.index;
    }
    return -1;
}

// Video packets of a recording in the order they were sent (decode order), by pts.
std::vector<long> packetPts(const std::string& file)
{
    std::vector<long> out;
    std::string text = run("timeout 60 ffprobe -v error -select_streams v -show_entries "
                           "packet=pts -of csv=p=0 '" +
                           file + "'");
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty())
            out.push_back(std::stol(line));
    return out;
}

struct Recording
{
    int frames = 0;
    int firstScene = -1;   // display order
    int sentAsPacket = -1; // decode order: the packet that carried that frame
};

Recording inspect(const std::string& file, bool withWatermark)
{
    Recording r;
    // The first seconds are enough to find the first frame of the scene.
    std::vector<RgbImage> frames = decodeFrames(file, kWidth, kHeight, 1, 150);
    std::vector<long> pts = packetPts(file);
    r.frames = static_cast<int>(pts.size());
    r.firstScene = firstSceneFrame(frames, withWatermark);
    if (r.firstScene >= 0 && r.firstScene < int(pts.size())) {
        std::vector<long> sorted = pts;
        std::sort(sorted.begin(), sorted.end());
        long want = sorted[static_cast<size_t>(r.firstScene)];
        r.sentAsPacket = int(std::find(pts.begin(), pts.end(), want) - pts.begin());
    }
    return r;
}

// ---- ffmpeg doing the same job ----

pid_t startFfmpeg(const std::string& url, int seconds)
{
    const std::string picture = std::string(kPicture) + ",format=yuv420p";
    const std::string tone =
        "sine=frequency=" + std::to_string(kToneHz) + ":sample_rate=" + std::to_string(kSampleRate);
    const std::string kbps = std::to_string(kKbps) + "k";
    const std::string gop = std::to_string(2 * kFps);
    const std::string t = std::to_string(seconds);
    pid_t pid = fork();
    if (pid == 0) {
        // -re paces both generated inputs like live ones. x264 as vxmedia sets it up: veryfast,
        // main, ABR with filler to a VBV of one second (CBR), keyframes every 2 s, BT.709.
        execlp("ffmpeg", "ffmpeg", "-v", "error", "-nostdin", "-re", "-f", "lavfi", "-i",
               picture.c_str(), "-re", "-f", "lavfi", "-i", tone.c_str(), "-t", t.c_str(), "-c:v",
               "libx264", "-preset", "veryfast", "-profile:v", "main", "-b:v", kbps.c_str(),
               "-maxrate", kbps.c_str(), "-bufsize", kbps.c_str(), "-g", gop.c_str(),
               "-x264-params", "filler=1", "-colorspace", "bt709", "-color_primaries", "bt709",
               "-color_trc", "bt709", "-c:a", "aac", "-b:a", "128k", "-ac", "2", "-ar", "48000",
               "-f", "flv", url.c_str(), (char*)nullptr);
        _exit(127);
    }
    return pid;
}

struct FfmpegRun
{
    double cpuSeconds = 0;
    double wall = 0;
    bool ok = false;
};

FfmpegRun measureFfmpeg(const std::string& url, int duration)
{
    FfmpegRun r;
    pid_t pid = startFfmpeg(url, duration + kWarmupSeconds + 2);
    if (pid <= 0)
        return r;
    std::this_thread::sleep_for(std::chrono::seconds(kWarmupSeconds));
    const double cpu0 = processCpu(pid);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(duration));
    r.cpuSeconds = processCpu(pid) - cpu0;
    r.wall = since(t0);
    int status = 0;
    for (int i = 0; i < 200 && waitpid(pid, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && r.cpuSeconds > 0;
    return r;
}

// ---- vxmedia ----

std::atomic<int> gStarted{0};
std::atomic<int> gStopped{0};

void onEvent(const char* name, int code, const char*)
{
    if (std::string(name) == "OBSStartStreaming")
        gStarted = 1;
    if (std::string(name) == "OBSStopStreaming")
        gStopped = code == 0 ? 1 : -1;
}

struct Cleanup
{
    MediaEnv& media;
    RtmpIngest& ingest;
    // The program ends with _exit (see tests/vxmedia/vxmedia_test_main.cpp), which runs no
    // destructors: the temp folders go here.
    [[noreturn]] void exit(int code)
    {
        fflush(stdout);
        fflush(stderr);
        ingest.stop();
        std::error_code ec;
        std::filesystem::remove_all(ingest.dir.path, ec);
        std::filesystem::remove_all(media.dir.path, ec);
        _exit(code);
    }
};

} // namespace

int main(int argc, char** argv)
{
    int duration = 30;
    bool listThreads = false, profile = false;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--threads") == 0)
            listThreads = true;
        else if (strcmp(argv[i], "--profile") == 0)
            profile = true;
        else
            duration = std::max(5, atoi(argv[i]));
    }
    const char* runDir = getenv("VX_RUN_DIR");
    std::string dataDir =
        std::string(runDir ? runDir : VX_RUN_DIR_DEFAULT) + "/data/plugins/%module%";

    MediaEnv media;
    RtmpIngest ingest;
    Cleanup cleanup{media, ingest};
    writeFile(media.config + "/basic.json", basicJson(kWidth, kHeight, kFps, kKbps));
    if (!ingest.start()) {
        fprintf(stderr, "nginx RTMP ingest did not start\n%s", ingest.errorLog().c_str());
        cleanup.exit(1);
    }

    // ---- start-up ----
    if (profile)
        profiler_start(); // libobs's own timing of its video thread's stages
    const auto t0 = Clock::now();
    if (core_init(nullptr, media.plugins.c_str(), dataDir.c_str(), media.config.c_str(),
                  media.config.c_str(), media.log.c_str(), media.dir.str("crashes").c_str(),
                  nullptr) != 1) {
        fprintf(stderr, "core_init failed:\n%s", readFile(media.log).c_str());
        cleanup.exit(1);
    }
    const double initSeconds = since(t0);
    CoreCallback cb = onEvent;
    core_cb_set(&cb);
    GeneratedCamera::registerType();
    core_create_new_source("bench_camera", "camera", 1);
    core_sceneitem_set_info("camera", VXMEDIA_LAYOUT_FIT);
    core_create_new_source("watermark", "watermark", 1);
    core_set_source_size("watermark", 100, 40);
    core_set_source_pos("watermark", kWidth - 150, 10);

    const auto beforeStream = threadCpu(getpid());
    const auto tStream = Clock::now();
    if (!core_start_stream(ingest.url("vxmedia").c_str())) {
        fprintf(stderr, "core_start_stream failed:\n%s", readFile(media.log).c_str());
        cleanup.exit(1);
    }
    // When each video packet went out, for the first seconds (1 ms steps).
    obs_output_t* output = obs_get_output_by_name("vx_stream");
    std::vector<double> packetSentAt;
    while (since(t0) < 15 && packetSentAt.size() < 150 && gStopped == 0) {
        int sent = output ? obs_output_get_total_frames(output) : 0;
        while (int(packetSentAt.size()) < sent)
            packetSentAt.push_back(since(t0));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!gStarted || packetSentAt.empty()) {
        fprintf(stderr, "the stream did not start:\n%s", readFile(media.log).c_str());
        cleanup.exit(1);
    }
    while (since(tStream) < kWarmupSeconds)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    // ---- steady state ----
    const uint32_t lagged0 = obs_get_lagged_frames(), rendered0 = obs_get_total_frames();
    const uint32_t skipped0 = video_output_get_skipped_frames(obs_get_video());
    const int sent0 = obs_output_get_total_frames(output);
    const auto threads0 = threadCpu(getpid());
    const double cpu0 = processCpu(getpid());
    const auto tWindow = Clock::now();
    std::vector<double> rates;
    for (int i = 0; i < duration; ++i) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        double rate = 0;
        core_get_stream_bitrate(&rate);
        rates.push_back(rate);
    }
    const double wall = since(tWindow);
    const double cpu = processCpu(getpid()) - cpu0;
    const auto threads1 = threadCpu(getpid());
    const int sent = obs_output_get_total_frames(output) - sent0;
    const uint32_t lagged = obs_get_lagged_frames() - lagged0,
                   rendered = obs_get_total_frames() - rendered0;
    const uint32_t skipped = video_output_get_skipped_frames(obs_get_video()) - skipped0;
    int dropped = 0;
    double dropRate = 0;
    core_get_stream_dropframes_rate(&dropped, &dropRate);
    if (profile) {
        profiler_snapshot_t* snap = profile_snapshot_create();
        profiler_print(snap); // into the media log, printed below
        profile_snapshot_free(snap);
    }
    obs_output_release(output);
    core_stop_stream();
    for (int i = 0; i < 1000 && !gStopped; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    GroupCpu groups = groupDelta(threads0, threads1, beforeStream, cpu, listThreads);

    // ---- ffmpeg, same job, same ingest (vxmedia idle but started, as the program would be) ---
    core_source_remove("camera");
    FfmpegRun ff = measureFfmpeg(ingest.url("ffmpeg"), duration);

    ingest.stop(); // closes the recordings
    Recording rec = inspect(ingest.recording("vxmedia"), true);
    Recording ffRec = inspect(ingest.recording("ffmpeg"), false);

    // ---- report ----
    const double videoSeconds = double(sent) / kFps;
    const double average = std::accumulate(rates.begin(), rates.end(), 0.0) / double(rates.size());
    printf("vxmedia against ffmpeg: %dx%d @ %d fps generated picture (%s, I420) and tone, x264 "
           "veryfast/main CBR %d kbit/s, AAC 128 kbit/s, to a local nginx RTMP ingest; %d s "
           "measured after %d s of warm-up\n",
           kWidth, kHeight, kFps, kPicture, kKbps, duration, kWarmupSeconds);
    printf("  core_init:                                  %.0f ms\n", 1000 * initSeconds);
    if (rec.sentAsPacket >= 0 && rec.sentAsPacket < int(packetSentAt.size()))
        printf("  core_init to first encoded frame of the scene: %.0f ms (frame %d, packet %d)\n",
               1000 * packetSentAt[size_t(rec.sentAsPacket)], rec.firstScene, rec.sentAsPacket);
    else
        printf("  core_init to first encoded frame of the scene: NOT FOUND in the recording "
               "(%d frames) - the broadcast does not show the scene\n",
               rec.frames);
    printf("  vxmedia CPU: %.0f%% of one core (%.3f CPU-s per second of video)\n", 100 * cpu / wall,
           cpu / videoSeconds);
    for (const auto& [group, seconds] : groups.seconds)
        printf("    %-40s %5.1f%% of one core\n", group.c_str(), 100 * seconds / wall);
    if (rendered > lagged) {
        // Lagged frames are counted but never drawn (the last picture goes out again).
        const uint32_t drawn = rendered - lagged;
        printf("  renderer: %.1f ms CPU per frame drawn (%u drawn)\n",
               1000 * groups.seconds["renderer (libobs graphics + llvmpipe)"] / drawn, drawn);
    }
    printf("  frames rendered %u, lagged %u, skipped by the encoder %u; sent %d, dropped %d "
           "(%.2f%%)\n",
           rendered, lagged, skipped, sent, dropped, dropRate);
    printf("  bit rate %.0f kbit/s against %d + 128 configured\n", average, kKbps);
    if (ff.ok) {
        printf("  ffmpeg CPU: %.0f%% of one core (%.3f CPU-s per second of video); recording %d "
               "frames, %s\n",
               100 * ff.cpuSeconds / ff.wall, ff.cpuSeconds / ff.wall, ffRec.frames,
               ffRec.firstScene >= 0 ? "picture present" : "no picture found");
        printf("  RATIO vxmedia / ffmpeg, CPU per second of video: %.2fx\n",
               (cpu / videoSeconds) / (ff.cpuSeconds / ff.wall));
    } else {
        printf("  ffmpeg run failed; no ratio\n");
    }
    printf("  stream ended %s\n", gStopped == 1 ? "normally" : "with an error");
    if (profile) {
        std::istringstream log(readFile(media.log));
        std::string line;
        bool on = false;
        while (std::getline(log, line)) {
            on = on || line.find("Profiler Results") != std::string::npos;
            if (on && line.find("[info]") != std::string::npos)
                printf("%s\n", line.substr(line.find("[info]") + 7).c_str());
        }
    }
    cleanup.exit(0);
}
