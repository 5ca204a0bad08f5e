// vxcohost loaded into a real libobs: source types, the camera filter's pictures on
// local_agora_video, and co-host pictures exchanged with a second process.
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include "CohostTestSettings.h"
#include "ObsHarness.h"
#include "JanusTestEnvironment.h"
#include "PeerProcess.h"
#include "TestRuntimeDir.h"

using namespace obstest;

namespace {

::testing::Environment* const gObsShutdown = ::testing::AddGlobalTestEnvironment(new ObsShutdown);

// A smooth camera picture: linear in x and y, so a bilinear scale of a crop is predictable.
double lumaAt(double x, double y, uint32_t w, uint32_t h)
{
    // Runs from 16 at the origin to just under 216 at the far corner, so it always fits a byte. In
    // a 1280 x 720 picture the pixel at 640, 360 gets 16 + 50 + 50 = 116.
    return 16.0 + 100.0 * x / w + 100.0 * y / h;
}
// Takes chroma-plane coordinates, half the picture's size each way, and stays between 64 and 184.
// U rises with the column only and V with the row only, so swapped chroma planes or axes show up
// as large differences. The terms multiplied by 0 use the remaining parameters without changing
// the value.
double uAt(double cx, double cy, uint32_t w, uint32_t h)
{
    return 64.0 + 120.0 * cx / (w / 2.0) + 0 * cy * h;
}
double vAt(double cx, double cy, uint32_t w, uint32_t h)
{
    return 64.0 + 120.0 * cy / (h / 2.0) + 0 * cx * w;
}

// The caller owns the frame and ends it with obs_source_frame_destroy.
struct obs_source_frame* gradientFrame(video_format format, uint32_t w, uint32_t h)
{
    return makeFrame(format, w, h, [&](int plane, int x, int y) -> uint8_t {
        if (plane == 0) {
            return static_cast<uint8_t>(std::lround(lumaAt(x, y, w, h)));
        }
        // NV12 keeps both chroma values in plane 1, U at even bytes and V at odd ones. Here x
        // counts bytes, so bytes 6 and 7 both belong to chroma column 3.
        if (format == VIDEO_FORMAT_NV12) {
            const int cx = x / 2;
            return static_cast<uint8_t>(
                std::lround(x % 2 == 0 ? uAt(cx, y, w, h) : vAt(cx, y, w, h)));
        }
        return static_cast<uint8_t>(std::lround(plane == 1 ? uAt(x, y, w, h) : vAt(x, y, w, h)));
    });
}

// Mean and largest difference between a 512 x 576 I420 picture and the crop window
// (x0, y0, cw, ch) of the gradient, scaled; the outer 4 pixels are left out.
void compareWithCrop(const Picture& picture, uint32_t w, uint32_t h, int x0, int y0, int cw, int ch,
                     double* mean, double* worst)
{
    double sum = 0;
    int n = 0;
    *worst = 0;
    // Luma and chroma differences go into one sum. The loops below check 190 x 168 = 31920 luma
    // samples and 95 x 84 x 2 = 15960 chroma samples, so luma makes up two thirds of the mean, and
    // n is never 0.
    auto check = [&](double expected, uint8_t got) {
        const double diff = std::fabs(expected - got);
        sum += diff;
        ++n;
        *worst = std::max(*worst, diff);
    };
    for (int j = 4; j < 576 - 4; j += 3) {
        for (int i = 4; i < 512 - 4; i += 3) {
            // Maps pixel centres, not corners: half a pixel is added before scaling and taken off
            // after. For a 640 wide crop at x0 = 320, output column 4 comes from 320 + 4.5 * 1.25
            // - 0.5 = 325.125. Without the halves the expected values would be shifted against a
            // centre-aligned scale.
            const double sx = x0 + (i + 0.5) * cw / 512.0 - 0.5;
            const double sy = y0 + (j + 0.5) * ch / 576.0 - 0.5;
            check(lumaAt(sx, sy, w, h), picture.at(0, i, j));
        }
    }
    for (int j = 2; j < 288 - 2; j += 3) {
        for (int i = 2; i < 256 - 2; i += 3) {
            // The crop's offset and size are halved as integers, so odd values round down: a crop
            // of 426 at 107 becomes 213 chroma columns starting at column 53.
            const double sx = x0 / 2 + (i + 0.5) * (cw / 2) / 256.0 - 0.5;
            const double sy = y0 / 2 + (j + 0.5) * (ch / 2) / 288.0 - 0.5;
            check(uAt(sx, sy, w, h), picture.at(1, i, j));
            check(vAt(sx, sy, w, h), picture.at(2, i, j));
        }
    }
    *mean = sum / n;
}

// The colour description of BT.601 limited range, as libobs gives it: what the plug-in's
// pictures carry, so that the host's and the co-host's pictures show in their true colours.
void expectBt601Limited(const Picture& picture)
{
    float matrix[16], rangeMin[3], rangeMax[3];
    // A failed ASSERT leaves this helper only, and the calling test goes on. It stops here because
    // the arrays below would hold nothing worth comparing.
    ASSERT_TRUE(
        video_format_get_parameters(VIDEO_CS_601, VIDEO_RANGE_PARTIAL, matrix, rangeMin, rangeMax));
    EXPECT_FALSE(picture.fullRange);
    for (int i = 0; i < 16; ++i) {
        EXPECT_FLOAT_EQ(picture.colorMatrix[i], matrix[i]) << "matrix element " << i;
    }
    for (int i = 0; i < 3; ++i) {
        EXPECT_FLOAT_EQ(picture.colorRangeMin[i], rangeMin[i]) << "range minimum " << i;
        EXPECT_FLOAT_EQ(picture.colorRangeMax[i], rangeMax[i]) << "range maximum " << i;
    }
}

// Steady-clock time, compared with the timestamps of the co-host's pictures once these are divided
// by 100.
int64_t monotonicMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Ends a test's camera thread however the test returns (a failed ASSERT included): a thread
// left joinable would end the program before it reports.
struct CameraStopper
{
    // Both are references, so a stopper has to be declared after the flag and the thread. Locals
    // are destroyed in reverse order, which makes the join happen while both still exist.
    std::atomic<bool>& running;
    std::thread& thread;
    ~CameraStopper()
    {
        // The flag has to fall before the join, otherwise the join would wait until the camera
        // loop has used up its frame count. When the test has already joined the thread, only the
        // flag is written again.
        running = false;
        if (thread.joinable()) {
            thread.join();
        }
    }
};

// Each test gets its own camera on output channel 0 and its own settings file, while libobs, the
// plug-in and the Janus server are shared through the two environments. A test calls addFilter
// first and then addOutputSource, because the plug-in's sources get no state without a filter.
class CohostPluginTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Prints the captured libobs log before the ASSERT below ends the set-up, since its
        // message alone doesn't tell why the start failed.
        if (!ObsEnvironment::get().started()) {
            for (const auto& line : log().lines) {
                fprintf(stderr, "%d: %s\n", line.first, line.second.c_str());
            }
        }
        ASSERT_TRUE(ObsEnvironment::get().started()) << "libobs or vxcohost.so did not start";
        ASSERT_TRUE(JanusTestEnvironment::get().ready()) << JanusTestEnvironment::get().why();
        // Written before any filter exists. A test that needs other settings can write them again,
        // as long as it does so before addFilter.
        writeCohostSettings(runtime.path(), kTestRtcAppId, JanusTestEnvironment::get().url());
        // The log is shared by all tests, so it is emptied here to let the exact counts below
        // cover one test only.
        log().clear();
        camera = obs_source_create("vxtest_camera", "camera", nullptr, nullptr);
        // Unbuffered, libobs shows the newest frame without pacing by timestamps, so frames with
        // repeated or arbitrary times still come through.
        obs_source_set_async_unbuffered(camera, true);
        // The channel takes a reference of its own; the one from obs_source_create stays with the
        // fixture until TearDown.
        obs_set_output_source(0, camera);
    }
    void TearDown() override
    {
        // Channels 0, 1 and 2 carry the camera, local_agora_video and agora_video. Clearing them
        // drops the channels' references before the fixture gives up its own.
        for (int channel = 0; channel < 3; ++channel) {
            obs_set_output_source(channel, nullptr);
        }
        // Has to come before the camera's release, because removing the filter needs the camera.
        // Tests that removed it themselves left the pointer null.
        if (filter) {
            removeFilter();
        }
        for (obs_source_t* source :
             {localSource, agoraSource, cameraProbe, localProbe, agoraProbe, camera}) {
            // GoogleTest runs TearDown even after a failed SetUp, and few tests create every
            // source, so some of these pointers are null; libobs ignores a null release.
            obs_source_release(source);
        }
    }

    LogCapture& log() { return ObsEnvironment::get().log; }

    // Returns a reference that the caller must release; the target holds another one for as long
    // as the probe is attached.
    obs_source_t* addProbe(obs_source_t* target)
    {
        obs_source_t* probe = obs_source_create_private("vxtest_probe", "probe", nullptr);
        obs_source_filter_add(target, probe);
        return probe;
    }
    static Probe& probeOf(obs_source_t* probe)
    {
        // The cast holds only for sources of type vxtest_probe, and the result is valid only while
        // the probe's reference is held.
        return *static_cast<Probe*>(obs_obj_get_data(probe));
    }

    void addFilter(const char* channel = "pk-test", const char* uid = "11")
    {
        obs_data_t* settings = obs_data_create();
        obs_data_set_string(settings, "channelId", channel);
        obs_data_set_string(settings, "ownUserId", uid);
        filter = obs_source_create_private("agora_filter", "co-host", settings);
        // The new source keeps its own hold on the settings, so the local reference can go at
        // once.
        obs_data_release(settings);
        obs_source_filter_add(camera, filter);
        // Watch the camera's frame as the co-host filter hands it on.
        cameraProbe = addProbe(camera);
    }
    // Detaches first, then gives up the fixture's reference. The null stops TearDown from doing
    // both again.
    void removeFilter()
    {
        obs_source_filter_remove(camera, filter);
        obs_source_release(filter);
        filter = nullptr;
    }
    // The id doubles as the source's name. Both the returned source and the probe are references
    // for TearDown to release, so callers store them in the matching members.
    obs_source_t* addOutputSource(const char* id, int channel, obs_source_t** probe)
    {
        obs_source_t* source = obs_source_create(id, id, nullptr, nullptr);
        obs_source_set_async_unbuffered(source, true);
        obs_set_output_source(channel, source);
        *probe = addProbe(source);
        return source;
    }
    // libobs copies the frame during the call, so the caller can push the same one again and still
    // has to destroy it. The timestamp is overwritten each time; a test that needs a fixed one
    // calls obs_source_output_video directly.
    void push(struct obs_source_frame* frame)
    {
        frame->timestamp = os_gettime_ns();
        obs_source_output_video(camera, frame);
    }

    TestRuntimeDir runtime;
    // Each pointer from here on holds one reference, or null when the test has not created that
    // object or has already released it.
    obs_source_t* camera = nullptr;
    obs_source_t* filter = nullptr;
    obs_source_t* cameraProbe = nullptr;
    obs_source_t* localSource = nullptr;
    obs_source_t* localProbe = nullptr;
    obs_source_t* agoraSource = nullptr;
    obs_source_t* agoraProbe = nullptr;
};

} // namespace

TEST_F(CohostPluginTest, ModuleRegistersItsThreeTypes)
{
    // Comes from the environment and not from the log, which SetUp has just cleared.
    EXPECT_TRUE(ObsEnvironment::get().moduleLoadLogged);
    EXPECT_STREQ(obs_source_get_display_name("agora_video"), "agora_video");
    EXPECT_STREQ(obs_source_get_display_name("local_agora_video"), "local_agora_video");
    EXPECT_STREQ(obs_source_get_display_name("agora_filter"), "agora_filter");
    // libobs reports 0 for an unknown type, so these checks also fail when a type is not
    // registered.
    EXPECT_EQ(obs_get_source_output_flags("agora_video"), 0x85u);
    EXPECT_EQ(obs_get_source_output_flags("local_agora_video"), 0x85u);
    EXPECT_EQ(obs_get_source_output_flags("agora_filter"), 0x01u);
}

TEST_F(CohostPluginTest, SourcesCreatedBeforeTheFilterAreRefused)
{
    obs_source_t* remote = obs_source_create("agora_video", "remote", nullptr, nullptr);
    obs_source_t* local = obs_source_create("local_agora_video", "local", nullptr, nullptr);
    EXPECT_EQ(log().count(LOG_ERROR, "CreateAgoraVideoInput error, for filterInfo nullptr"), 1u);
    EXPECT_EQ(log().count(LOG_ERROR, "LocalCreateAgoraVideoInput error, for filterInfo nullptr"),
              1u);
    // libobs hands back a source even when the type's create callback refuses. The null data is
    // what shows the refusal, and the source still has to be released.
    EXPECT_EQ(obs_obj_get_data(remote), nullptr);
    EXPECT_EQ(obs_obj_get_data(local), nullptr);
    obs_source_release(remote);
    obs_source_release(local);
}

TEST_F(CohostPluginTest, CameraPicturesAreCroppedScaledAndShownLocally)
{
    addFilter();
    localSource = addOutputSource("local_agora_video", 1, &localProbe);
    EXPECT_EQ(log().count(LOG_INFO, "LocalCreateAgoraVideoInput"), 1u);

    // The crop keeps the full height and takes the 512:576 shape, 8 to 9, from the middle. For 640
    // x 480 the width is 480 * 8 / 9 = 426 rounded down, starting at (640 - 426) / 2 = 107. The
    // last case crops to exactly 512 x 576, so nothing is scaled.
    struct
    {
        video_format format;
        uint32_t width, height;
        int cropX, cropWidth, cropHeight;
    } cases[] = {
        {VIDEO_FORMAT_NV12, 1280, 720, 320, 640, 720},
        {VIDEO_FORMAT_I420, 640, 480, 107, 426, 480},
        {VIDEO_FORMAT_I420, 1024, 576, 256, 512, 576},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        struct obs_source_frame* frame = gradientFrame(c.format, c.width, c.height);
        const Picture pushed = capture(frame);
        // Still 1e9 in the failure message means that no picture of the right size and format ever
        // arrived.
        double mean = 1e9, worst = 1e9;
        auto matches = [&](const Picture& picture) {
            if (picture.width != 512 || picture.height != 576 ||
                picture.format != VIDEO_FORMAT_I420) {
                return false;
            }
            compareWithCrop(picture, c.width, c.height, c.cropX, 0, c.cropWidth, c.cropHeight,
                            &mean, &worst);
            // Strict enough to reject a picture left over from the case before: the 640 x 480 and
            // 1024 x 576 crops begin at about 17% and 25% of the width, which gives a mean near
            // 3.6.
            return mean < 2.0 && worst < 12.0;
        };
        bool shown = false;
        // One push is not relied on to get through: up to 20 pushes with 250 ms each give a case
        // about 5 s.
        for (int attempt = 0; attempt < 20 && !shown; ++attempt) {
            push(frame);
            shown = probeOf(localProbe).waitFor(matches, nullptr, 250);
        }
        EXPECT_TRUE(shown) << "mean " << mean << " worst " << worst;
        // The camera's own frame goes on unchanged.
        Picture seen;
        EXPECT_TRUE(probeOf(cameraProbe)
                        .waitFor(
                            [&](const Picture& p) {
                                return p.width == c.width && p.height == c.height &&
                                       p.planes == pushed.planes;
                            },
                            &seen, 2000));
        obs_source_frame_destroy(frame);
        // The log is not cleared between cases, but the crop widths 640, 426 and 512 differ, so
        // each case needs its own line. The pixel format's number is left open.
        const std::string setUp = "VXCOHOST:outWidth=" + std::to_string(c.cropWidth) +
                                  ",outHeight=" + std::to_string(c.cropHeight) + ",pixelFormat=";
        EXPECT_TRUE(log().contains(setUp));
    }
    EXPECT_TRUE(log().contains("VXCOHOST:channelId=pk-test,uid=11,ret=0,profileRet=0"));
}

// The host's own picture is dated 50 ms plus the filter's own time before the camera frame it
// came from (a plain number off the camera's timestamp) and described as BT.601 limited range;
// the camera frame keeps its timestamp.
TEST_F(CohostPluginTest, LocalPictureIsBackDatedAndBt601Limited)
{
    addFilter();
    localSource = addOutputSource("local_agora_video", 1, &localProbe);
    struct obs_source_frame* frame = gradientFrame(VIDEO_FORMAT_I420, 1024, 576);
    constexpr uint64_t kCameraTime = 7000000000ULL;
    Picture shown;
    bool got = false;
    for (int attempt = 0; attempt < 20 && !got; ++attempt) {
        // Set directly and not through push(), which would replace it with the current time.
        frame->timestamp = kCameraTime;
        obs_source_output_video(camera, frame);
        got = probeOf(localProbe)
                  .waitFor([](const Picture& p) { return p.width == 512; }, &shown, 250);
    }
    obs_source_frame_destroy(frame);
    // Checked only after the frame is destroyed, so a failure here doesn't leak it. The checks
    // below need a filled picture.
    ASSERT_TRUE(got) << "no picture on local_agora_video";
    // Together with the next check this allows 6999997950 to 6999999950: 50 off the camera's
    // number, and up to 2000 more for the filter's own time.
    EXPECT_LE(shown.timestamp, kCameraTime - 50);
    // The filter's own time is milliseconds even on a loaded machine, never seconds.
    EXPECT_GE(shown.timestamp, kCameraTime - 50 - 2000);
    expectBt601Limited(shown);

    Picture cameraFrame;
    ASSERT_TRUE(probeOf(cameraProbe)
                    .waitFor([](const Picture& p) { return p.width == 1024; }, &cameraFrame, 2000));
    EXPECT_EQ(cameraFrame.timestamp, kCameraTime);
}

TEST_F(CohostPluginTest, UnmappedFormatIsLoggedAndPassesThrough)
{
    addFilter();
    localSource = addOutputSource("local_agora_video", 1, &localProbe);
    struct obs_source_frame* frame =
        makeFrame(VIDEO_FORMAT_I444, 320, 240, [](int plane, int x, int y) -> uint8_t {
            // The sum reaches 80 + 319 + 239 = 638 and wraps in the cast. That does no harm,
            // because the result is only compared with a copy of itself.
            return static_cast<uint8_t>(plane * 40 + x + y);
        });
    const Picture pushed = capture(frame);
    bool passed = false;
    for (int attempt = 0; attempt < 20 && !passed; ++attempt) {
        push(frame);
        passed = probeOf(cameraProbe)
                     .waitFor(
                         [&](const Picture& p) {
                             return p.format == VIDEO_FORMAT_I444 && p.planes == pushed.planes;
                         },
                         nullptr, 250);
    }
    obs_source_frame_destroy(frame);
    EXPECT_TRUE(passed);
    // 10 is libobs's number for VIDEO_FORMAT_I444. The line also proves that the filter has seen
    // the frame, which gives the zero count below its meaning.
    EXPECT_TRUE(log().waitFor(LOG_ERROR, "VXCOHOS:frame format error,format=10"));
    EXPECT_EQ(probeOf(localProbe).count, 0);
}

TEST_F(CohostPluginTest, ASecondFilterIsRefusedAndRemovalIsLogged)
{
    addFilter();
    obs_source_t* second = obs_source_create_private("agora_filter", "second", nullptr);
    EXPECT_EQ(
        log().count(LOG_ERROR, "VXCOHOST: agora_filter already exists, second filter refused"), 1u);
    EXPECT_EQ(obs_obj_get_data(second), nullptr);
    obs_source_release(second);
    // The first filter still owns the state: sources attach to it.
    localSource = addOutputSource("local_agora_video", 1, &localProbe);
    // Non-null data shows that refusing and releasing the second filter left the first one's state
    // in place.
    EXPECT_NE(obs_obj_get_data(localSource), nullptr);

    removeFilter();
    // Waits instead of looking once, since the lines need not be there yet when removeFilter
    // returns.
    EXPECT_TRUE(log().waitFor(LOG_INFO, "agorafilter filter_remove"));
    EXPECT_TRUE(log().waitFor(LOG_INFO, "agorafilter destroy"));
}

TEST_F(CohostPluginTest, MissingAppIdLeavesTheEngineOffButThePictureFlows)
{
    // Replaces the settings from SetUp, and has to come before addFilter to take effect. The
    // server address is left out as well.
    writeCohostSettings(runtime.path(), "not-hex");
    addFilter();
    EXPECT_TRUE(log().contains("is missing or not 32 hexadecimal digits, engine not started"));
    localSource = addOutputSource("local_agora_video", 1, &localProbe);
    struct obs_source_frame* frame = gradientFrame(VIDEO_FORMAT_I420, 640, 480);
    bool shown = false;
    for (int attempt = 0; attempt < 20 && !shown; ++attempt) {
        push(frame);
        shown = probeOf(localProbe)
                    .waitFor([](const Picture& p) { return p.width == 512; }, nullptr, 250);
    }
    obs_source_frame_destroy(frame);
    EXPECT_TRUE(shown);
}

TEST_F(CohostPluginTest, CoHostsInTwoProcessesSeeEachOther)
{
    addFilter("11-22", "11"); // the channel of users 11 and 22
    localSource = addOutputSource("local_agora_video", 1, &localProbe);
    agoraSource = addOutputSource("agora_video", 2, &agoraProbe);

    // The camera runs at 30 frames a second in a flat colour.
    std::atomic<bool> running{true};
    std::thread cameraThread([&] {
        struct obs_source_frame* frame =
            makeFrame(VIDEO_FORMAT_NV12, 1280, 720, [](int plane, int x, int) -> uint8_t {
                // Y 0x70, U 0x50 and V 0xB0 are the 112, 80 and 176 that the peer has to report
                // for user 11. In a flat picture, cropping and scaling can't change them.
                return plane == 0 ? 0x70 : (x % 2 == 0 ? 0x50 : 0xB0);
            });
        // The count ends the thread after roughly 90 s even if the flag is never cleared.
        for (int i = 0; running && i < 30 * 90; ++i) {
            push(frame);
            std::this_thread::sleep_for(std::chrono::milliseconds(33));
        }
        obs_source_frame_destroy(frame);
    });
    CameraStopper cameraStopper{running, cameraThread};

    // Taken before the peer starts, so none of its pictures can be dated earlier; this is the
    // lower bound for the timestamp check.
    const int64_t peerStartedMs = monotonicMs();
    PeerProcess peer(JanusTestEnvironment::get().url(), kTestRtcAppId, "11-22", 22, 0xB0);
    ASSERT_TRUE(peer.running());
    // The peer process's first join (GStreamer's start, its DTLS key) on a busy machine: 30 s.
    EXPECT_TRUE(peer.waitFor("user 11", 30000));
    EXPECT_TRUE(peer.waitFor("render 11 512 576 112 80 176", 30000));
    EXPECT_TRUE(log().waitFor(LOG_INFO, "VXCOHOST: uid=22 onUserJoin", 30000));
    Picture remote;
    EXPECT_TRUE(probeOf(agoraProbe)
                    .waitFor(
                        [](const Picture& p) {
                            return p.width == 512 && p.height == 576 &&
                                   p.format == VIDEO_FORMAT_I420 && p.at(0, 100, 100) == 0xB0 &&
                                   p.at(1, 10, 10) == 0x60 && p.at(2, 10, 10) == 0xA0;
                        },
                        &remote, 30000));
    // Dated by the engine's render time in milliseconds (the monotonic clock), times 100, and
    // described as BT.601 limited range.
    const int64_t seenMs = monotonicMs();
    // A time in whole milliseconds times 100 leaves no remainder: 5000 ms gives 500000.
    EXPECT_EQ(remote.timestamp % 100, 0u) << remote.timestamp;
    EXPECT_GE(remote.timestamp, static_cast<uint64_t>(peerStartedMs) * 100);
    EXPECT_LE(remote.timestamp, static_cast<uint64_t>(seenMs) * 100);
    expectBt601Limited(remote);

    // agora_video goes while the peer's pictures keep arriving: they are no longer output.
    obs_set_output_source(2, nullptr);
    // The channel has let go already, so this drops the fixture's reference. The null keeps
    // TearDown from releasing it a second time.
    obs_source_release(agoraSource);
    agoraSource = nullptr;
    EXPECT_TRUE(log().waitFor(LOG_ERROR, "agoraSource not valid", 8000));

    // The filter goes while the engine is still asking for pictures and rendering the peer's.
    removeFilter();
    EXPECT_TRUE(log().waitFor(LOG_INFO, "agorafilter destroy"));
    EXPECT_TRUE(peer.waitFor("offline 11 0", 8000));
    // Cleared only after the filter is gone, so camera frames keep coming during the removal.
    running = false;
    cameraThread.join();
    peer.stop();
}

TEST_F(CohostPluginTest, LocalPreviewGoingAwayLeavesTheCameraRunning)
{
    addFilter();
    localSource = addOutputSource("local_agora_video", 1, &localProbe);
    std::atomic<bool> running{true};
    std::thread cameraThread([&] {
        struct obs_source_frame* frame = gradientFrame(VIDEO_FORMAT_NV12, 1280, 720);
        // 600 frames about 10 ms apart, closer together than in the two-process tests, so that the
        // preview is destroyed amid steady traffic.
        for (int i = 0; running && i < 30 * 20; ++i) {
            push(frame);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        obs_source_frame_destroy(frame);
    });
    CameraStopper cameraStopper{running, cameraThread};
    EXPECT_TRUE(probeOf(localProbe)
                    .waitFor([](const Picture& p) { return p.width == 512; }, nullptr, 5000));
    // Destroyed while camera frames pass through the filter.
    obs_set_output_source(1, nullptr);
    obs_source_release(localSource);
    localSource = nullptr;
    // Forgets the earlier camera pictures, so the wait below can only be met by one that passed
    // after the preview went.
    probeOf(cameraProbe).reset();
    EXPECT_TRUE(probeOf(cameraProbe)
                    .waitFor([](const Picture& p) { return p.width == 1280; }, nullptr, 5000));
    running = false;
    cameraThread.join();
}

// Whoever holds the app id may join the channel: a third member sending red is never put on
// air, and the two co-hosts keep seeing each other.
TEST_F(CohostPluginTest, OnlyThePartnerReachesTheBroadcast)
{
    addFilter("11-22", "11");
    localSource = addOutputSource("local_agora_video", 1, &localProbe);
    agoraSource = addOutputSource("agora_video", 2, &agoraProbe);
    // Atomic because the watch function counts on another thread than the one that reads the
    // totals here.
    std::atomic<int> red{0}, partner{0};
    {
        Probe& probe = probeOf(agoraProbe);
        // The probe may already be receiving pictures, so its watch function is set under the
        // probe's lock.
        std::lock_guard<std::mutex> lock(probe.mutex);
        probe.watch = [&](const Picture& p) {
            if (p.format != VIDEO_FORMAT_I420 || p.width < 16 || p.height < 16) {
                return;
            }
            const int cx = static_cast<int>(p.width / 2), cy = static_cast<int>(p.height / 2);
            // The chroma planes are half the size, so the middle is halved again: for 512 x 576,
            // luma is read at 256, 288 and V at 128, 144.
            const int v = p.at(2, cx / 2, cy / 2);
            // Red arrives with V near 0xF0 and the partner with 0xA0, so the limit of 0xD0 lies
            // between them with room for coding loss. The partner's count is tighter, within 4 of
            // both Y 0xB0 and V 0xA0.
            red += v > 0xD0 ? 1 : 0;
            partner += std::abs(p.at(0, cx, cy) - 0xB0) <= 4 && std::abs(v - 0xA0) <= 4 ? 1 : 0;
        };
    }
    std::atomic<bool> running{true};
    std::thread cameraThread([&] {
        struct obs_source_frame* frame =
            makeFrame(VIDEO_FORMAT_NV12, 1280, 720, [](int plane, int x, int) -> uint8_t {
                return plane == 0 ? 0x70 : (x % 2 == 0 ? 0x50 : 0xB0);
            });
        for (int i = 0; running && i < 30 * 30; ++i) {
            push(frame);
            std::this_thread::sleep_for(std::chrono::milliseconds(33));
        }
        obs_source_frame_destroy(frame);
    });
    CameraStopper cameraStopper{running, cameraThread};
    const std::string url = JanusTestEnvironment::get().url();
    // The third member comes first and sends red (Y 0x51, U 0x5A, V 0xF0).
    PeerProcess rogue(url, kTestRtcAppId, "11-22", 33, 0x51, 30, 0x5A, 0xF0);
    ASSERT_TRUE(rogue.running());
    // An ASSERT, because a count of zero red pictures would prove nothing if the third member had
    // never got into the channel.
    ASSERT_TRUE(rogue.waitFor("render 11 512 576", 15000)) << "the rogue did not get in";
    EXPECT_TRUE(log().waitFor(LOG_INFO, "VXCOHOST: uid=33 onUserJoin", 8000));
    // Joins after user 33, so a plug-in that took the first arrival for the partner would fail
    // this test.
    PeerProcess peer(url, kTestRtcAppId, "11-22", 22, 0xB0, 30);
    ASSERT_TRUE(peer.running());
    EXPECT_TRUE(peer.waitFor("render 11 512 576 112 80 176", 15000));
    // Both hosts' pictures go on: 22's in agora_video for a while, 11's at 22.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Ends as soon as 30 partner pictures are counted, or after 20 s. Red pictures are counted all
    // the while, with both members in the channel.
    while (partner.load() < 30 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_GE(partner.load(), 30) << "pictures of the partner in agora_video";
    EXPECT_EQ(red.load(), 0) << "red pictures in agora_video";
    // Exactly one line is expected, however many pictures user 33 has sent.
    EXPECT_EQ(log().count(LOG_INFO,
                          "VXCOHOST: uid=33 is not the co-host partner of channelId=11-22,"
                          "ownUserId=11, its pictures are not shown"),
              1u);
    running = false;
    cameraThread.join();
    peer.stop();
    rogue.stop();
    removeFilter();
}
