// The real-time engine's picture path through a local Janus, side by side with the bare codec.
//
// Two engines in this process join one channel of a Janus of the run's own (in a private
// network namespace, as the tests do) and send each other 512x576 pictures at 15 fps: a moving
// camera-like picture with the picture number written into its top rows as black and white
// blocks. For each picture that engine B decodes, the time from engine A taking it from its
// observer (the push) to B handing it to its observer is the latency. In the same run, the
// same pictures go through a bare GStreamer pipeline with the engine's encoder settings
// (appsrc, vp8enc, vp8dec, appsink, no network): the codec's own share.
//
// Prints: latency median, p90, p99 and maximum for both; pictures sent and received; CPU of
// this process per member (both members are symmetrical: half of the process) and of Janus,
// as a share of one core; the bit rate on the wire per direction (all traffic of the private
// network crosses its lo: member to Janus and Janus to member, both ways, so a quarter of it).
// Goals: median under 30 ms, p99 under 80 ms, under 1 Mbit/s per direction.
//   build/benchmarks/bench_rtc [seconds] [--busy N] [--jitter-ms N] [--sound]
//                                            (as root, or with user namespaces)
// --busy N       N processes of this run spin on the CPU meanwhile (a loaded machine), at nice
//                0 also when the run is started with a higher priority (nice -n -10 ...)
// --jitter-ms N  the receiving connections' jitter buffer holds N ms instead of the engine's
//                own (set on each webrtcbin as the engine adds it; the engine is unchanged)
// --sound        then the same again with sound on both members (enableAudio; a PulseAudio of
//                the run's own whose microphone hears a 440 Hz tone): what sound adds, in CPU
//                per member and on the wire per direction, is the difference between the two.
//                Goals: under 5% of a core per member, under 64 kbit/s per direction.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "JanusServer.h"
#include "PrivatePulse.h"
#include "rtcengine/RtcEngine.h"

using namespace agora;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kWidth = 512;
constexpr int kHeight = 576;
constexpr int kBits = 16; // picture number, one 32x32 block per bit in the top rows
constexpr int kBlock = 32;

int64_t nowUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
        .count();
}

// A camera-like picture: moving gradients and a moving square under a camera's sensor noise
// (which keeps the encoder busy as a real camera does), plus the number blocks.
void paint(uint8_t* y, uint8_t* u, uint8_t* v, int yStride, int cStride, uint32_t number)
{
    const int t = static_cast<int>(number);
    uint32_t noise = 0x9e3779b9u * (number + 1);
    for (int row = 0; row < kHeight; ++row) {
        for (int col = 0; col < kWidth; ++col) {
            noise ^= noise << 13;
            noise ^= noise >> 17;
            noise ^= noise << 5;
            int value =
                40 + ((col + 2 * t) & 127) + ((row + t) & 63) + static_cast<int>(noise % 9) - 4;
            if (col > 200 + (t * 3) % 200 && col < 280 + (t * 3) % 200 && row > 300 && row < 380) {
                value = 230;
            }
            y[row * yStride + col] = static_cast<uint8_t>(value);
        }
    }
    for (int row = 0; row < kHeight / 2; ++row) {
        for (int col = 0; col < kWidth / 2; ++col) {
            u[row * cStride + col] = static_cast<uint8_t>(100 + ((col + t) & 31));
            v[row * cStride + col] = static_cast<uint8_t>(140 + ((row + t) & 31));
        }
    }
    for (int bit = 0; bit < kBits; ++bit) {
        const uint8_t value = (number >> bit) & 1 ? 235 : 16;
        const int x0 = bit * kBlock;
        for (int row = 0; row < kBlock; ++row) {
            memset(y + row * yStride + x0, value, kBlock);
        }
        for (int row = 0; row < kBlock / 2; ++row) {
            memset(u + row * cStride + x0 / 2, 128, kBlock / 2);
            memset(v + row * cStride + x0 / 2, 128, kBlock / 2);
        }
    }
}

uint32_t readNumber(const uint8_t* y, int yStride)
{
    uint32_t number = 0;
    for (int bit = 0; bit < kBits; ++bit) {
        const int x = bit * kBlock + kBlock / 2;
        if (y[(kBlock / 2) * yStride + x] > 128) {
            number |= 1u << bit;
        }
    }
    return number;
}

struct Latencies
{
    std::mutex mutex;
    std::map<uint32_t, int64_t> pushed; // number -> push time
    std::vector<double> ms;
    void push(uint32_t number)
    {
        std::lock_guard<std::mutex> lock(mutex);
        pushed[number] = nowUs();
    }
    void decoded(uint32_t number)
    {
        const int64_t now = nowUs();
        std::lock_guard<std::mutex> lock(mutex);
        auto it = pushed.find(number);
        if (it != pushed.end()) {
            ms.push_back((now - it->second) / 1000.0);
            pushed.erase(it);
        }
    }
    void print(const char* what)
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<double> sorted = ms;
        std::sort(sorted.begin(), sorted.end());
        auto at = [&](double q) {
            return sorted.empty() ? 0.0
                                  : sorted[std::min(sorted.size() - 1,
                                                    static_cast<size_t>(q * sorted.size()))];
        };
        printf("%-34s %6zu pictures  median %6.1f ms  p90 %6.1f ms  p99 %6.1f ms  max %6.1f ms\n",
               what, sorted.size(), at(0.5), at(0.9), at(0.99),
               sorted.empty() ? 0.0 : sorted.back());
    }
};

class Member : public rtc::IRtcEngineEventHandler, public media::IVideoFrameObserver
{
public:
    Member(Latencies* sent, Latencies* received) : mSent(sent), mReceived(received) {}
    bool onCaptureVideoFrame(VideoFrame& frame) override
    {
        if (!measuring) {
            return false;
        }
        const uint32_t number = mNext++ & 0xffff;
        paint(static_cast<uint8_t*>(frame.yBuffer), static_cast<uint8_t*>(frame.uBuffer),
              static_cast<uint8_t*>(frame.vBuffer), kWidth, kWidth / 2, number);
        frame.yStride = kWidth;
        frame.uStride = frame.vStride = kWidth / 2;
        if (mSent) {
            mSent->push(number);
        }
        captured++;
        return true;
    }
    bool onRenderVideoFrame(unsigned int, VideoFrame& frame) override
    {
        if (mReceived) {
            mReceived->decoded(readNumber(static_cast<uint8_t*>(frame.yBuffer), frame.yStride));
        }
        rendered++;
        return true;
    }
    void onUserJoined(rtc::user_id_t, int) override { joined = true; }
    void onError(int err, const char* msg) override
    {
        fprintf(stderr, "engine error %d %s\n", err, msg);
    }

    std::atomic<bool> measuring{false};
    std::atomic<bool> joined{false};
    std::atomic<int> captured{0};
    std::atomic<int> rendered{0};

private:
    Latencies* mSent;
    Latencies* mReceived;
    uint32_t mNext = 1;
};

rtc::IRtcEngine* start(Member& member, const std::string& url, unsigned uid, bool sound,
                       const char* channel)
{
    rtc::IRtcEngine* engine = createAgoraRtcEngine();
    rtc::RtcEngineContext context;
    context.eventHandler = &member;
    context.appId = "0123456789abcdef0123456789abcdef";
    context.serverUrl = url.c_str();
    engine->initialize(context);
    void* media = nullptr;
    engine->queryInterface(rtc::AGORA_IID_MEDIA_ENGINE, &media);
    static_cast<media::IMediaEngine*>(media)->registerVideoFrameObserver(&member);
    static_cast<media::IMediaEngine*>(media)->release();
    engine->enableVideo();
    if (sound) {
        engine->enableAudio();
    }
    engine->setVideoProfile(kWidth, kHeight, 15, 1100);
    engine->joinChannel("", channel, "", uid);
    return engine;
}

double cpuSeconds()
{
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double processCpuSeconds(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    if (close == std::string::npos) {
        return 0;
    }
    std::vector<std::string> fields;
    size_t pos = close + 2;
    while (pos < text.size()) {
        size_t end = text.find(' ', pos);
        fields.push_back(text.substr(pos, end - pos));
        if (end == std::string::npos) {
            break;
        }
        pos = end + 1;
    }
    if (fields.size() < 13) {
        return 0;
    }
    return (std::stod(fields[11]) + std::stod(fields[12])) / sysconf(_SC_CLK_TCK);
}

// Bytes sent on the private network's interfaces (lo carries member to Janus traffic), from
// /proc/self/net/dev: /sys/class/net shows the network namespace sysfs was mounted in.
long long loBytes()
{
    std::ifstream dev("/proc/self/net/dev");
    std::string line;
    long long total = 0;
    while (std::getline(dev, line)) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        std::istringstream fields(line.substr(colon + 1));
        long long value = 0;
        for (int i = 0; i < 9 && (fields >> value); ++i) {
        }
        total += value; // the ninth number: bytes sent
    }
    return total;
}

// The same pictures through the engine's encoder settings and a decoder, nothing else.
void bareCodec(int seconds, Latencies* latencies)
{
    const std::string description =
        "appsrc name=src is-live=true format=time do-timestamp=true max-buffers=2 "
        "caps=video/x-raw,format=I420,width=512,height=576,framerate=15/1 "
        "! queue max-size-buffers=2 max-size-bytes=0 max-size-time=0 leaky=downstream "
        "! vp8enc deadline=1 cpu-used=8 end-usage=cbr target-bitrate=850000 keyframe-max-dist=45 "
        "lag-in-frames=0 error-resilient=default ! vp8dec "
        "! appsink name=sink caps=video/x-raw,format=I420 sync=false max-buffers=1 drop=true";
    GstElement* pipeline = gst_parse_launch(description.c_str(), nullptr);
    GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    GstAppSinkCallbacks callbacks = {};
    callbacks.new_sample = [](GstAppSink* appsink, gpointer data) -> GstFlowReturn {
        GstSample* sample = gst_app_sink_pull_sample(appsink);
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        GstMapInfo map;
        if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            static_cast<Latencies*>(data)->decoded(readNumber(map.data, kWidth));
            gst_buffer_unmap(buffer, &map);
        }
        gst_sample_unref(sample);
        return GST_FLOW_OK;
    };
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, latencies, nullptr);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    auto next = Clock::now();
    for (uint32_t number = 1; number <= static_cast<uint32_t>(seconds * 15); ++number) {
        next += std::chrono::microseconds(1000000 / 15);
        std::this_thread::sleep_until(next);
        GstBuffer* buffer = gst_buffer_new_allocate(nullptr, kWidth * kHeight * 3 / 2, nullptr);
        GstMapInfo map;
        gst_buffer_map(buffer, &map, GST_MAP_WRITE);
        paint(map.data, map.data + kWidth * kHeight, map.data + kWidth * kHeight * 5 / 4, kWidth,
              kWidth / 2, number);
        gst_buffer_unmap(buffer, &map);
        latencies->push(number);
        gst_app_src_push_buffer(GST_APP_SRC(src), buffer);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(src);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
}

// --jitter-ms: every webrtcbin added to a pipeline of this process gets the latency. GLib's
// emission hook sees every bin's element-added; the engine sets its own value before adding.
int gJitterMs = -1;
std::atomic<int> gJitterSet{0};

gboolean setJitter(GSignalInvocationHint*, guint count, const GValue* values, gpointer)
{
    if (count >= 2 && G_VALUE_HOLDS_OBJECT(&values[1])) {
        auto* element = static_cast<GstElement*>(g_value_get_object(&values[1]));
        GstElementFactory* factory = element ? gst_element_get_factory(element) : nullptr;
        if (factory && g_strcmp0(GST_OBJECT_NAME(factory), "webrtcbin") == 0) {
            g_object_set(element, "latency", static_cast<guint>(gJitterMs), nullptr);
            gJitterSet++;
        }
    }
    return TRUE; // stays installed
}

// One measured stay of two members: pictures both ways, and sound if asked.
struct Phase
{
    double elapsed = 0, cpu = 0, janusCpu = 0, pulseCpu = 0;
    long long bytes = 0;
    int captured = 0, rendered = 0;
    double cpuPerMember() const { return 50.0 * cpu / elapsed; }
    double kbitPerDirection() const { return bytes * 8.0 / 4 / elapsed / 1000; }
};

Phase measure(const vxtest::JanusServer& janus, int seconds, bool sound, pid_t pulse,
              Latencies* aToB)
{
    Member a(aToB, nullptr), b(nullptr, aToB);
    const char* channel = sound ? "bench-sound" : "bench";
    rtc::IRtcEngine* engineA = start(a, janus.url(), 1, sound, channel);
    rtc::IRtcEngine* engineB = start(b, janus.url(), 2, sound, channel);
    a.measuring = b.measuring = true;
    // Warm-up: both see each other's pictures (and sound has started), then the measured window
    // starts afresh.
    for (int i = 0; i < 100 && (a.rendered < 15 || b.rendered < 15); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    {
        std::lock_guard<std::mutex> lock(aToB->mutex);
        aToB->ms.clear();
    }
    Phase phase;
    const int capturedBefore = a.captured, renderedBefore = b.rendered;
    const double cpuBefore = cpuSeconds();
    const double janusBefore = processCpuSeconds(janus.pid());
    const double pulseBefore = pulse > 0 ? processCpuSeconds(pulse) : 0;
    const long long bytesBefore = loBytes();
    const auto started = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    phase.elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    phase.cpu = cpuSeconds() - cpuBefore;
    phase.janusCpu = processCpuSeconds(janus.pid()) - janusBefore;
    phase.pulseCpu = pulse > 0 ? processCpuSeconds(pulse) - pulseBefore : 0;
    phase.bytes = loBytes() - bytesBefore;
    phase.captured = a.captured - capturedBefore;
    phase.rendered = b.rendered - renderedBefore;
    engineA->leaveChannel();
    engineB->leaveChannel();
    engineA->release(true);
    engineB->release(true);
    return phase;
}

} // namespace

int main(int argc, char** argv)
{
    int seconds = 30;
    int busy = 0;
    bool sound = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--busy" && i + 1 < argc) {
            busy = atoi(argv[++i]);
        } else if (arg == "--jitter-ms" && i + 1 < argc) {
            gJitterMs = atoi(argv[++i]);
        } else if (arg == "--sound") {
            sound = true;
        } else {
            seconds = atoi(argv[i]);
        }
    }
    // The load first, before this process has threads to copy.
    std::vector<pid_t> spinners;
    for (int i = 0; i < busy; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL); // never outlives the run
            // The load runs at nice 0 even when the run itself was started with a priority.
            if (getpriority(PRIO_PROCESS, 0) < 0) {
                setpriority(PRIO_PROCESS, 0, 0);
            }
            for (volatile unsigned long n = 0;; n = n + 1) {
            }
        }
        if (pid > 0) {
            spinners.push_back(pid);
        }
    }
    std::string why;
    if (!vxtest::enterPrivateNetwork(&why)) {
        fprintf(stderr, "%s\n", why.c_str());
        return 1;
    }
    vxtest::JanusServer janus;
    if (!janus.start(&why)) {
        fprintf(stderr, "%s\n", why.c_str());
        return 1;
    }
    gst_init(nullptr, nullptr);
    if (gJitterMs >= 0) {
        g_signal_add_emission_hook(g_signal_lookup("element-added", GST_TYPE_BIN), 0, setJitter,
                                   nullptr, nullptr);
    }
    // The run's own sound server, its microphone a steady tone (this process's members use it).
    std::unique_ptr<vxtest::PrivatePulse> pulse;
    if (sound) {
        pulse = std::make_unique<vxtest::PrivatePulse>();
        const std::string failed = pulse->isReady() ? pulse->toneRoomMicrophone(440) : "start";
        if (!failed.empty()) {
            fprintf(stderr, "the run's PulseAudio did not start (%s): %s\n", failed.c_str(),
                    pulse->logText().c_str());
            return 1;
        }
    }
    Latencies aToB;
    const Phase pictures = measure(janus, seconds, false, -1, &aToB);
    Latencies withSound;
    Phase both;
    if (sound) {
        both = measure(janus, seconds, true, pulse->daemonPid(), &withSound);
    }
    const double elapsed = pictures.elapsed;
    const int captured = pictures.captured, rendered = pictures.rendered;

    Latencies bare;
    bareCodec(seconds, &bare);

    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    printf("bench_rtc: 512x576 at 15 fps, %d s, VP8 through a local Janus (loopback)\n", seconds);
    printf("machine: %d busy processes of this run; load average %.1f (1 min) on %ld cores\n", busy,
           load[0], sysconf(_SC_NPROCESSORS_ONLN));
    if (gJitterMs >= 0) {
        printf("jitter buffer: %d ms (set on %d connections)\n", gJitterMs, gJitterSet.load());
    } else {
        printf("jitter buffer: the engine's own\n");
    }
    aToB.print("engine A push -> engine B decoded");
    bare.print("bare vp8enc -> vp8dec (same run)");
    printf("pictures: A sent %d (%.1f/s), B got %d (%.1f/s)\n", captured, captured / elapsed,
           rendered, rendered / elapsed);
    printf("CPU per member: %.1f%% of a core (process %.1f%% for two members); Janus %.1f%%\n",
           pictures.cpuPerMember(), 2 * pictures.cpuPerMember(),
           100.0 * pictures.janusCpu / elapsed);
    printf("on the wire: %.0f kbit/s per direction (lo carried %.0f kbit/s in all)\n",
           pictures.kbitPerDirection(), pictures.bytes * 8.0 / elapsed / 1000);
    if (sound) {
        printf("with sound (Opus, 440 Hz tone at each microphone), %d s: pictures A sent %d, B "
               "got %d\n",
               seconds, both.captured, both.rendered);
        withSound.print("  engine A push -> engine B decoded");
        printf("  CPU per member: %.1f%% of a core; Janus %.1f%%; the PulseAudio daemon %.1f%%\n",
               both.cpuPerMember(), 100.0 * both.janusCpu / both.elapsed,
               100.0 * both.pulseCpu / both.elapsed);
        printf("  on the wire: %.0f kbit/s per direction\n", both.kbitPerDirection());
        printf("sound's share: %.1f%% of a core per member (goal under 5%%), %.0f kbit/s per "
               "direction (goal under 64)\n",
               both.cpuPerMember() - pictures.cpuPerMember(),
               both.kbitPerDirection() - pictures.kbitPerDirection());
    }
    janus.stop();
    for (pid_t pid : spinners) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    return 0;
}
