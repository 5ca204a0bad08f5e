// A co-host starting while the host is live, seen where viewers see it: the recording at the
// ingest. The program runs as on a fresh machine (no GStreamer registry yet); the host's camera
// keeps its picture, frame after frame, while the co-host filter joins the channel, and the
// partner's picture arrives in the co-host area.
#include <obs-module.h>
#include <util/platform.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <sys/resource.h>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "CohostTestSettings.h"
#include "JanusTestEnvironment.h"
#include "PeerProcess.h"
#include "Picture.h"
#include "StreamFixture.h"
#include "TestSources.h"

using namespace vxtest;
using namespace std::chrono_literals;

namespace {

constexpr int kCanvasW = 640, kCanvasH = 360;
constexpr int kFps = 30;
// A camera picture shown in more frames in a row than this (and than twice the machine's own
// stalls before the co-host start) is a frozen camera. Under AddressSanitizer with 8 busy
// processes the partner's first pictures stalled the host's camera for 33 frames with a
// non-blocking join (the machine's stalls before the start: 2 frames); a join that waits on the
// frame path froze it for 72. With the partner yielding to the host, the sanitizer build still
// showed a run of 16 frames 7 s after the start beside busy processes (4 before it).
#if defined(__SANITIZE_ADDRESS__)
constexpr int kFrozenFrames = 45;
#else
constexpr int kFrozenFrames = 11;
#endif
// The counter: 8 black or white blocks along the camera's lower edge, frame number mod 256.
constexpr int kBits = 8, kBlockX = 16, kBlockStep = 52, kBlockW = 44, kBlockY = 300, kBlockH = 48;

// "vxtest_counting_camera": a camera at 30 pictures a second whose every picture differs: two
// flat halves (kLeft, kRight) and its frame number in binary along the bottom.
class CountingCamera
{
public:
    static constexpr Rgb kLeft{200, 40, 160};
    static constexpr Rgb kRight{30, 90, 220};

    static void registerType()
    {
        obs_source_info info = {};
        info.id = "vxtest_counting_camera";
        info.type = OBS_SOURCE_TYPE_INPUT;
        info.output_flags = OBS_SOURCE_ASYNC_VIDEO;
        info.get_name = [](void*) { return "Counting camera"; };
        info.create = [](obs_data_t*, obs_source_t* s) -> void* { return new CountingCamera(s); };
        info.destroy = [](void* d) { delete static_cast<CountingCamera*>(d); };
        obs_register_source(&info);
    }

private:
    explicit CountingCamera(obs_source_t* source)
        : mSource(source), mY(kCanvasW * kCanvasH), mU(kCanvasW * kCanvasH / 4),
          mV(kCanvasW * kCanvasH / 4)
    {
        uint8_t y[2], u[2], v[2];
        rgbToYuv709(kLeft, y[0], u[0], v[0]);
        rgbToYuv709(kRight, y[1], u[1], v[1]);
        for (int row = 0; row < kCanvasH; ++row)
            for (int x = 0; x < kCanvasW; ++x)
                mY[row * kCanvasW + x] = y[x >= kCanvasW / 2];
        for (int row = 0; row < kCanvasH / 2; ++row)
            for (int x = 0; x < kCanvasW / 2; ++x) {
                mU[row * kCanvasW / 2 + x] = row * 2 >= kBlockY - 8 ? 128 : u[x >= kCanvasW / 4];
                mV[row * kCanvasW / 2 + x] = row * 2 >= kBlockY - 8 ? 128 : v[x >= kCanvasW / 4];
            }
        mThread = std::thread([this] { run(); });
    }
    ~CountingCamera()
    {
        mStop = true;
        mThread.join();
    }

    void paintCounter(unsigned n)
    {
        for (int row = kBlockY - 8; row < kCanvasH; ++row)
            for (int x = 0; x < kCanvasW; ++x)
                mY[row * kCanvasW + x] = 16;
        for (int bit = 0; bit < kBits; ++bit) {
            const uint8_t luma = (n >> bit) & 1 ? 235 : 16;
            for (int row = kBlockY; row < kBlockY + kBlockH; ++row)
                for (int x = 0; x < kBlockW; ++x)
                    mY[row * kCanvasW + kBlockX + bit * kBlockStep + x] = luma;
        }
    }

    void run()
    {
        obs_source_frame frame = {};
        frame.data[0] = mY.data();
        frame.data[1] = mU.data();
        frame.data[2] = mV.data();
        frame.linesize[0] = kCanvasW;
        frame.linesize[1] = frame.linesize[2] = kCanvasW / 2;
        frame.width = kCanvasW;
        frame.height = kCanvasH;
        frame.format = VIDEO_FORMAT_I420;
        video_format_get_parameters(VIDEO_CS_709, VIDEO_RANGE_PARTIAL, frame.color_matrix,
                                    frame.color_range_min, frame.color_range_max);
        auto next = std::chrono::steady_clock::now();
        for (unsigned n = 0; !mStop; ++n) {
            paintCounter(n);
            frame.timestamp = os_gettime_ns();
            obs_source_output_video(mSource, &frame);
            next += std::chrono::microseconds(1000000 / kFps);
            std::this_thread::sleep_until(next);
        }
    }

    obs_source_t* mSource;
    std::atomic<bool> mStop{false};
    std::vector<uint8_t> mY, mU, mV;
    std::thread mThread;
};

// The frame number a recorded frame shows, or -1 when a block is neither black nor white.
int counterOf(const RgbImage& frame)
{
    int value = 0;
    for (int bit = 0; bit < kBits; ++bit) {
        const Rgb c = frame.at(kBlockX + bit * kBlockStep + kBlockW / 2, kBlockY + kBlockH / 2);
        const int level = (c.r + c.g + c.b) / 3;
        if (level > 190) {
            value |= 1 << bit;
        } else if (level > 60) {
            return -1;
        }
    }
    return value;
}

// The partner's flat picture (vxrtc_peer: Y = its luma, U 0x60, V 0xA0, BT.601 limited) in RGB.
Rgb partnerColour(int luma)
{
    const double y = 1.164 * (luma - 16), u = 0x60 - 128, v = 0xA0 - 128;
    auto clamp = [](double x) { return static_cast<int>(x < 0 ? 0 : (x > 255 ? 255 : x + 0.5)); };
    return {clamp(y + 1.596 * v), clamp(y - 0.392 * u - 0.813 * v), clamp(y + 2.017 * u)};
}

// Every thread of the process at a lower CPU priority than the host's. Not the lowest: at nice 19
// a machine busy with other work left the partner and the server so little that the partner's
// first picture took 20-45 s and more to arrive; at 10 it came in 1.5-3 s with the host's camera
// as smooth.
void yieldCpu(pid_t pid)
{
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    // The process may end while its threads are listed: the listing then stops, without throwing.
    std::error_code error;
    for (std::filesystem::directory_iterator task(tasks, error), end; !error && task != end;
         task.increment(error))
        setpriority(PRIO_PROCESS, static_cast<id_t>(std::stoi(task->path().filename())), 10);
}

std::vector<std::string> gEvents;
std::mutex gEventsMutex;

void onMediaEvent(const char* name, int, const char*)
{
    std::lock_guard<std::mutex> lock(gEventsMutex);
    gEvents.push_back(name ? name : "");
}

bool streaming()
{
    std::lock_guard<std::mutex> lock(gEventsMutex);
    for (const auto& event : gEvents)
        if (event == "OBSStartStreaming")
            return true;
    return false;
}

class CohostLiveTest : public StreamFixture
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(JanusTestEnvironment::get().ready()) << JanusTestEnvironment::get().why();
        // GStreamer as on a fresh machine: no plug-in registry yet.
        setenv("GST_REGISTRY", registry().c_str(), 1);
        writeCohostSettings(media.dir.str(), kTestRtcAppId, JanusTestEnvironment::get().url());
        media.plugins = env("VX_RUN_DIR") + "/plugins";
        StreamFixture::SetUp();
        if (HasFatalFailure())
            return;
        CoreCallback cb = onMediaEvent;
        core_cb_set(&cb);
        CountingCamera::registerType();
    }
    std::string registry() const { return media.dir.str("gst-registry.bin"); }
};

} // namespace

TEST_F(CohostLiveTest, TheCameraPictureKeepsFlowingWhileACohostStarts)
{
    // The partner is in the channel first, as when the host accepts a co-host request.
    PeerProcess partner(JanusTestEnvironment::get().url(), kTestRtcAppId, "11-22", 22, 0xB0, 60);
    ASSERT_TRUE(partner.waitFor("joined 22", 30000));
    // The host goes live once the program is up: the engine's first-time set-up, started when
    // the plug-in loaded, has written GStreamer's registry by then.
    for (int i = 0; i < 1500 && !std::filesystem::exists(registry()); ++i)
        std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(std::filesystem::exists(registry())) << "no GStreamer registry after 30 s";
    // The partner and the server stand for other machines: on this one they yield to the host.
    yieldCpu(partner.pid());
    yieldCpu(JanusTestEnvironment::get().janus.pid());

    ASSERT_EQ(core_create_new_source("vxtest_counting_camera", "camera", 1), 0);
    core_set_source_size("camera", kCanvasW, kCanvasH);
    ASSERT_TRUE(core_set_source_pos("camera", 0, 0));
    ASSERT_TRUE(ingest.start());
    ASSERT_TRUE(core_start_stream(ingest.url("cohost").c_str()));
    for (int i = 0; i < 750 && !streaming(); ++i)
        std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(streaming()) << "the stream did not start within 15 s";
    const auto streamAt = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(2500ms);

    // The co-host starts: the filter on the live camera, the partner's picture in a corner.
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(core_source_filter_add("camera", "agora_filter",
                                       "{\"channelId\":\"11-22\",\"ownUserId\":\"11\"}"));
    const auto added = std::chrono::steady_clock::now();
    ASSERT_EQ(core_create_new_source("agora_video", "agora_video", 1), 0);
    core_set_source_size("agora_video", 160, 180);
    core_set_source_pos("agora_video", 480, 0);
    EXPECT_LT(added - started, 500ms) << "adding the filter waited for the engine";
    EXPECT_TRUE(partner.waitFor("user 11", 20000)) << "the partner never saw the host join";
    // The co-host stays until the partner's picture has reached the ingest (a first join on a
    // busy machine with cold caches takes seconds), read from the recording as it grows: at
    // least 4 s, at most 45 s, then 1 s more of both pictures. Only key frames are read there:
    // reading every frame again and again took CPU from the partner, which yields to the host.
    const Rgb partnerRgb = partnerColour(0xB0);
    const auto partnerAt = [](const RgbImage& frame) { return frame.at(560, 90); };
    const auto joined = std::chrono::steady_clock::now();
    Rgb lastSeen;
    int polls = 0;
    bool partnerSeen = false;
    while (!partnerSeen && std::chrono::steady_clock::now() - joined < 45s) {
        std::this_thread::sleep_for(700ms);
        ++polls;
        forEachKeyFrame(ingest.recording("cohost"), kCanvasW, kCanvasH, [&](const RgbImage& frame) {
            lastSeen = partnerAt(frame);
            partnerSeen = near(lastSeen, partnerRgb, 30);
            return !partnerSeen;
        });
    }
    const auto waited = std::chrono::steady_clock::now() - joined;
    if (waited < 4s)
        std::this_thread::sleep_for(4s - waited);
    std::this_thread::sleep_for(1000ms);
    ASSERT_TRUE(core_stop_stream());
    std::this_thread::sleep_for(1000ms);
    ingest.stop();
    EXPECT_TRUE(partnerSeen) << "waited 45 s (" << polls << " reads of the growing recording) for "
                             << "the partner's " << describe(partnerRgb) << " in the co-host "
                             << "area; it last showed " << describe(lastSeen);
    const std::string shots = env("VX_TEST_PICTURES");
    // Every frame from 1 s into the recording (1.5 s before the start) to its end (at least 5 s
    // after), one at a time.
    const struct
    {
        const char* what;
        int x, y;
        Rgb colour;
    } probes[] = {{"camera left half", 120, 120, CountingCamera::kLeft},
                  {"camera right half", 400, 150, CountingCamera::kRight}};
    const double startAt = std::chrono::duration<double>(started - streamAt).count();
    const int startFrame = static_cast<int>(startAt * kFps);
    int lastCounter = -2, repeats = 0, longestRepeat = 0, longestAt = 0, badFrames = 0;
    int longestBefore = 0; // the machine's own stalls, in the same recording before the start
    // The partner's picture in the co-host area: when it first appears, counted from the start
    // (by the recording's frame times, taken to begin when the stream was reported started).
    int firstPartner = -1;
    Rgb lastPartnerArea;
    std::string firstBad, runs;
    const int frameCount = forEachFrame(
        ingest.recording("cohost"), kCanvasW, kCanvasH, 1, 100000, [&](const RgbImage& frame) {
            lastPartnerArea = partnerAt(frame);
            if (firstPartner < 0 && near(lastPartnerArea, partnerRgb, 30)) {
                firstPartner = frame.index;
                if (!shots.empty())
                    frame.savePng(shots + "/cohost-partner-first.png");
            }
            if (frame.index < kFps)
                return true;
            std::string bad;
            for (const auto& probe : probes) {
                const Rgb got = frame.at(probe.x, probe.y);
                if (!near(got, probe.colour, 30))
                    bad += std::string(probe.what) + " is " + describe(got) + "; ";
            }
            const int counter = counterOf(frame);
            if (counter < 0)
                bad += "counter unreadable; ";
            if (counter != lastCounter && repeats > 3) {
                runs += std::to_string(repeats + 1) + " frames at " +
                        std::to_string(frame.index - repeats - 1) + "; ";
            }
            repeats = counter == lastCounter ? repeats + 1 : 0;
            if (frame.index < startFrame) {
                longestBefore = std::max(longestBefore, repeats);
            } else if (repeats > longestRepeat) {
                longestRepeat = repeats;
                longestAt = frame.index - repeats;
            }
            lastCounter = counter;
            if (!bad.empty()) {
                if (badFrames++ == 0) {
                    firstBad = "frame " + std::to_string(frame.index) + ": " + bad;
                    if (!shots.empty())
                        frame.savePng(shots + "/cohost-start-bad-frame.png");
                }
            }
            return true;
        });
    ASSERT_GE(frameCount, 7 * kFps) << "at least 7.5 s were streamed";
    EXPECT_EQ(badFrames, 0) << "frames not showing the host's camera; first: " << firstBad;
    // The camera and the output both run at 30 a second: from the start on, a picture shown in
    // more than 12 frames in a row (400 ms; kFrozenFrames), and more than twice as long as the
    // longest such run before the start, is a frozen camera. (A join that waits on the frame
    // path froze it for 2.4 s with a cold registry; a test machine several times over-committed
    // stalls libobs's own rendering for 10 frames and more now and then, with or without a
    // co-host.)
    EXPECT_LE(longestRepeat, std::max(kFrozenFrames, 2 * longestBefore + 1))
        << "longest run before the start " << longestBefore + 1
        << " frames; one camera picture was repeated " << longestRepeat
        << " more times, from frame " << longestAt << " (" << longestAt / double(kFps) - startAt
        << " s after the co-host start); runs: " << runs;

    ASSERT_GE(firstPartner, 0) << "the partner's picture never reached the broadcast; its place "
                               << "shows " << describe(lastPartnerArea);
    printf("figure: partner's first picture in the broadcast %.2f s after the co-host start "
           "(frame %d); longest run of one camera picture %d frames (%d before the start); bad "
           "frames %d\n",
           firstPartner / double(kFps) - startAt, firstPartner, longestRepeat + 1,
           longestBefore + 1, badFrames);
}
