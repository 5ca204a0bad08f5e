// The co-host filter's frame path, picture queue and engine operations, driven directly
// through the filter's source description (no rendering involved), so that every picture and
// every queue state can be checked.
// First, so that its replacement operator new/delete stand before everything that calls them.
#include "AllocationCounter.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <obs.h>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "CohostTestSettings.h"
#include "EngineBinding.h"
#include "FilterInfo.h"
#include "ImageQueue.h"
#include "SourceTypes.h"
#include "JanusTestEnvironment.h"
#include "ObsLogCapture.h"
#include "TestRuntimeDir.h"
#include "rtcengine/RtcEngine.h"

using agora::media::IAudioFrameObserver;
using agora::media::IVideoFrameObserver;

namespace {

// A camera frame owned by the test: planes sized for the format.
struct Frame
{
    std::vector<std::vector<uint8_t>> planes;
    struct obs_source_frame frame = {};

    Frame(video_format format, uint32_t w, uint32_t h, uint8_t seed = 0)
    {
        const uint32_t cw = (w + 1) / 2, ch = (h + 1) / 2;
        std::vector<std::pair<uint32_t, uint32_t>> shape; // line size, rows
        switch (format) {
        case VIDEO_FORMAT_I420:
            shape = {{w, h}, {cw, ch}, {cw, ch}};
            break;
        case VIDEO_FORMAT_NV12:
            shape = {{w, h}, {cw * 2, ch}};
            break;
        case VIDEO_FORMAT_YUY2:
        case VIDEO_FORMAT_UYVY:
        case VIDEO_FORMAT_YVYU:
            shape = {{cw * 4, h}};
            break;
        case VIDEO_FORMAT_Y800:
            shape = {{w, h}};
            break;
        default:
            shape = {{w * 4, h}};
            break;
        }
        for (size_t p = 0; p < shape.size(); ++p) {
            planes.emplace_back(static_cast<size_t>(shape[p].first) * shape[p].second);
            for (size_t i = 0; i < planes[p].size(); ++i) {
                const size_t x = i % shape[p].first, y = i / shape[p].first;
                planes[p][i] = static_cast<uint8_t>(seed + x * 7 + y * 3 + p * 50);
            }
            frame.data[p] = planes[p].data();
            frame.linesize[p] = shape[p].first;
        }
        frame.width = w;
        frame.height = h;
        frame.format = format;
        frame.timestamp = 1000000;
    }
};

IVideoFrameObserver::VideoFrame engineFrame(std::vector<uint8_t>& planes, int w = 512, int h = 576)
{
    planes.assign(static_cast<size_t>(w) * h * 3 / 2, 0);
    IVideoFrameObserver::VideoFrame frame;
    frame.width = w;
    frame.height = h;
    frame.yBuffer = planes.data();
    frame.uBuffer = planes.data() + w * h;
    frame.vBuffer = planes.data() + w * h * 5 / 4;
    return frame;
}

class CohostFilterTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        base_set_log_handler(&obstest::LogCapture::handler, &log);
        // Without an engine only the test takes pictures out of the queue; tests of the
        // engine binding give a valid app id.
        writeCohostSettings(runtime.path(), "");
    }
    void TearDown() override
    {
        if (filter) {
            agoraFilterInfo().destroy(filter);
        }
        base_set_log_handler(nullptr, nullptr);
    }
    FilterInfo* create(const char* channel = "pk-unit", const char* uid = "11")
    {
        obs_data_t* settings = obs_data_create();
        obs_data_set_string(settings, "channelId", channel);
        obs_data_set_string(settings, "ownUserId", uid);
        filter = agoraFilterInfo().create(settings, nullptr);
        obs_data_release(settings);
        return static_cast<FilterInfo*>(filter);
    }
    void destroy()
    {
        agoraFilterInfo().destroy(filter);
        filter = nullptr;
    }
    struct obs_source_frame* run(Frame& frame)
    {
        return agoraFilterInfo().filter_video(filter, &frame.frame);
    }

    TestRuntimeDir runtime;
    obstest::LogCapture log;
    void* filter = nullptr;
};

} // namespace

TEST(ImageQueueTest, SixteenthPictureDropsTheOldestAndReusesItsRecord)
{
    ImageQueue queue;
    std::vector<uint8_t> data(64);
    std::set<ImageBuf*> records;
    for (int i = 1; i <= 16; ++i) {
        data[0] = static_cast<uint8_t>(i);
        queue.push(8, 4, 64, data.data(), i);
    }
    EXPECT_EQ(queue.queued(), 15u);
    for (int i = 2; i <= 16; ++i) {
        ImageBuf* record = queue.pop();
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->timestamp, static_cast<uint64_t>(i));
        EXPECT_EQ(record->data[0], i);
        records.insert(record);
        queue.recycle(record);
    }
    EXPECT_EQ(queue.pop(), nullptr);
    EXPECT_EQ(records.size(), 15u); // picture 1's record carried picture 16
    // Spent records come back from the pool, oldest first.
    queue.push(8, 4, 64, data.data(), 99);
    ImageBuf* again = queue.pop();
    EXPECT_TRUE(records.count(again));
    queue.recycle(again);
    // A different size replaces the record.
    queue.push(4, 4, 24, data.data(), 100);
    ImageBuf* other = queue.pop();
    EXPECT_EQ(other->size, 24);
    queue.recycle(other);
}

TEST_F(CohostFilterTest, CaptureOperationHandsOutQueuedPictures)
{
    FilterInfo* info = create();
    ASSERT_NE(info, nullptr);
    EXPECT_TRUE(log.contains("is missing or not 32 hexadecimal digits, engine not started"));
    IVideoFrameObserver& observer = cohostVideoObserver();
    std::vector<uint8_t> planes;

    IVideoFrameObserver::VideoFrame frame = engineFrame(planes);
    EXPECT_FALSE(observer.onCaptureVideoFrame(frame));
    EXPECT_EQ(log.count(LOG_INFO, "VXCOHOST:localImageQueue empty"), 1u);

    Frame camera(VIDEO_FORMAT_I420, 1024, 576, 9); // queued as it is, no scaling
    EXPECT_EQ(run(camera), &camera.frame);
    ASSERT_EQ(info->localImageQueue.queued(), 1u);
    frame = engineFrame(planes);
    ASSERT_TRUE(observer.onCaptureVideoFrame(frame));
    EXPECT_EQ(frame.yStride, 512);
    EXPECT_EQ(frame.uStride, 256);
    EXPECT_EQ(frame.vStride, 256);
    EXPECT_EQ(frame.type, 0);
    EXPECT_EQ(frame.rotation, 0);
    // The centred 512 x 576 window of the camera frame: x from 256.
    for (int y : {0, 300, 575}) {
        EXPECT_EQ(0,
                  memcmp(planes.data() + y * 512, camera.planes[0].data() + y * 1024 + 256, 512));
    }
    EXPECT_EQ(0, memcmp(planes.data() + 512 * 576 + 10 * 256,
                        camera.planes[1].data() + 10 * 512 + 128, 256));
    EXPECT_EQ(0, memcmp(planes.data() + 512 * 576 * 5 / 4 + 10 * 256,
                        camera.planes[2].data() + 10 * 512 + 128, 256));
    EXPECT_EQ(info->localImageQueue.pooled(), 1u);

    run(camera);
    std::vector<uint8_t> small;
    frame = engineFrame(small, 640, 480);
    EXPECT_FALSE(observer.onCaptureVideoFrame(frame));
    EXPECT_EQ(log.count(LOG_ERROR, "VXCOHOST: imageBuf width=512,height=576, videoframe "
                                   "width=640, height=480 not equal"),
              1u);
    EXPECT_EQ(info->localImageQueue.queued(), 0u);
    EXPECT_EQ(info->localImageQueue.pooled(), 1u);
}

TEST_F(CohostFilterTest, RenderOperationChecksThePictureAndTheSource)
{
    ASSERT_NE(create("11-5", "11"), nullptr); // 5 is the partner
    IVideoFrameObserver& observer = cohostVideoObserver();
    std::vector<uint8_t> planes;
    IVideoFrameObserver::VideoFrame frame = engineFrame(planes);
    frame.yStride = 512;
    frame.uStride = frame.vStride = 256;

    frame.width = 0;
    EXPECT_FALSE(observer.onRenderVideoFrame(5, frame));
    EXPECT_EQ(log.count(LOG_ERROR,
                        "VXCOHOST:VXCOHOST:uid=5,width=0,height=576,type=0 onRenderFrame error"),
              1u);
    frame.width = 512;
    EXPECT_TRUE(observer.onRenderVideoFrame(5, frame)); // no agora_video yet
    EXPECT_EQ(log.count(LOG_ERROR, "agoraSource not valid"), 1u);

    destroy();
    EXPECT_FALSE(observer.onRenderVideoFrame(5, frame));
    EXPECT_EQ(log.count(LOG_INFO, "VXCOHOST: filter is not valid"), 1u);
    EXPECT_FALSE(observer.onCaptureVideoFrame(frame));
    EXPECT_EQ(log.count(LOG_ERROR, "VXCOHOST: filter is not valid"), 1u);
}

// Only the member the channel id names besides ourselves reaches agora_video, and only its
// sound is played; every other member is refused (logged once) and left out of the sound.
TEST_F(CohostFilterTest, RenderOperationTakesOnlyThePartner)
{
    struct
    {
        const char* channel;
        const char* own;
        unsigned partner; // 0: none
    } cases[] = {
        {"11-5", "11", 5},    {"5-11", "11", 5},
        {"11-5", "11abc", 5}, {"11-5", "5", 11},
        {"11-11", "11", 0},   {"pk-unit", "11", 0},
        {"11-5-7", "11", 0},  {"11-5", "12", 0},
        {"11-5", "", 0},      {"11-", "11", 0},
        {"-5", "5", 0},       {"4294967307-5", "11", 5}, // ids as the engine reads them
    };
    IVideoFrameObserver& observer = cohostVideoObserver();
    IAudioFrameObserver& sound = cohostAudioObserver();
    std::vector<uint8_t> planes;
    std::vector<int16_t> samples(480, 1000);
    IAudioFrameObserver::AudioFrame soundFrame;
    soundFrame.samples = 480;
    soundFrame.bytesPerSample = 2;
    soundFrame.channels = 1;
    soundFrame.samplesPerSec = 48000;
    soundFrame.buffer = samples.data();
    Frame camera(VIDEO_FORMAT_NV12, 1280, 720);
    for (const auto& c : cases) {
        log.clear();
        ASSERT_NE(create(c.channel, c.own), nullptr);
        run(camera); // the first set-up joins the channel
        IVideoFrameObserver::VideoFrame frame = engineFrame(planes);
        frame.yStride = 512;
        frame.uStride = frame.vStride = 256;
        for (unsigned uid : {5u, 11u, 12u, 4u}) {
            for (int i = 0; i < 3; ++i) {
                const bool taken = observer.onRenderVideoFrame(uid, frame);
                EXPECT_EQ(taken, uid == c.partner) << c.channel << " " << c.own << " uid " << uid;
            }
            const std::string refused = "VXCOHOST: uid=" + std::to_string(uid) +
                                        " is not the co-host partner of channelId=" + c.channel +
                                        ",ownUserId=" + c.own + ", its pictures are not shown";
            EXPECT_EQ(log.count(LOG_INFO, refused.c_str()), uid == c.partner ? 0u : 1u)
                << c.channel << " " << c.own << " uid " << uid;
            EXPECT_EQ(sound.onPlaybackAudioFrameBeforeMixing(uid, soundFrame), uid == c.partner)
                << c.channel << " " << c.own << " uid " << uid;
        }
        // Every frame passes untouched.
        EXPECT_TRUE(sound.onRecordAudioFrame(soundFrame));
        EXPECT_TRUE(sound.onPlaybackAudioFrame(soundFrame));
        EXPECT_TRUE(sound.onMixedAudioFrame(soundFrame));
        EXPECT_EQ(std::count(samples.begin(), samples.end(), 1000), 480);
        // The partner's pictures reach the output step (here without agora_video).
        EXPECT_EQ(log.count(LOG_ERROR, "agoraSource not valid"), c.partner ? 3u : 0u)
            << c.channel << " " << c.own;
        destroy();
        EXPECT_FALSE(sound.onPlaybackAudioFrameBeforeMixing(c.partner, soundFrame))
            << "heard after the filter went: " << c.channel;
    }
}

TEST_F(CohostFilterTest, ASecondFilterDoesNotReplaceTheFirst)
{
    FilterInfo* info = create();
    void* second = agoraFilterInfo().create(nullptr, nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(log.count(LOG_ERROR, "VXCOHOST: agora_filter already exists, second filter refused"),
              1u);
    EXPECT_EQ(filterInfo, info);
    EXPECT_EQ(info->channelId, "pk-unit");
}

// Sizes whose crop needs care: odd sides, portrait frames taller or shorter than 8:9 at full
// width, and frames too small to crop. Every one must stay inside its buffers (the sanitizer
// build checks that) and give a 512 x 576 picture where a crop exists.
TEST_F(CohostFilterTest, OddAndPortraitFramesStayInBounds)
{
    FilterInfo* info = create();
    struct
    {
        video_format format;
        uint32_t width, height;
        bool flip;
        int outWidth, outHeight; // 0: nothing queued
    } cases[] = {
        {VIDEO_FORMAT_NV12, 641, 481, false, 426, 480},
        {VIDEO_FORMAT_I420, 641, 481, true, 426, 480},
        {VIDEO_FORMAT_I420, 481, 641, false, 480, 540},
        {VIDEO_FORMAT_I420, 480, 640, false, 480, 540},
        {VIDEO_FORMAT_NV12, 600, 640, false, 568, 640}, // 600 x 9/8 = 675 > 640
        {VIDEO_FORMAT_YUY2, 1279, 719, true, 638, 718},
        {VIDEO_FORMAT_BGRA, 333, 333, false, 296, 332},
        {VIDEO_FORMAT_Y800, 3, 3, false, 2, 2},
        {VIDEO_FORMAT_I420, 1, 1, false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        Frame camera(c.format, c.width, c.height);
        camera.frame.flip = c.flip;
        while (ImageBuf* old = info->localImageQueue.pop()) {
            info->localImageQueue.recycle(old);
        }
        EXPECT_EQ(run(camera), &camera.frame);
        if (c.outWidth == 0) {
            EXPECT_EQ(info->localImageQueue.queued(), 0u);
            continue;
        }
        EXPECT_EQ(info->outWidth, c.outWidth);
        EXPECT_EQ(info->outHeight, c.outHeight);
        ASSERT_EQ(info->localImageQueue.queued(), 1u);
        ImageBuf* picture = info->localImageQueue.pop();
        EXPECT_EQ(picture->width, 512);
        EXPECT_EQ(picture->height, 576);
        EXPECT_EQ(picture->size, 0x6C000);
        info->localImageQueue.recycle(picture);
    }
}

// Which part of a portrait frame reaches the picture: the centred 8:9 window, upright. The frame
// is dark outside the window; inside, its upper half and its left half carry their own levels.
TEST_F(CohostFilterTest, PortraitFramesSendTheirCentredWindow)
{
    FilterInfo* info = create();
    struct
    {
        uint32_t width, height;
        int x0, y0, x1, y1; // the window: [x0, x1) x [y0, y1)
    } cases[] = {
        {480, 640, 0, 50, 480, 590},   // full width, 540 rows in the middle
        {600, 640, 16, 0, 584, 640},   // 600 x 9/8 > 640: full height, 568 columns in the middle
        {360, 1280, 0, 437, 360, 842}, // tall: 405 rows, cut to 404
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        Frame camera(VIDEO_FORMAT_I420, c.width, c.height);
        const int midX = (c.x0 + c.x1) / 2, midY = (c.y0 + c.y1) / 2;
        for (uint32_t y = 0; y < c.height; ++y)
            for (uint32_t x = 0; x < c.width; ++x) {
                const int ix = static_cast<int>(x), iy = static_cast<int>(y);
                uint8_t level = 20;
                if (ix >= c.x0 && ix < c.x1 && iy >= c.y0 && iy < c.y1)
                    level = static_cast<uint8_t>((iy < midY ? 100 : 200) + (ix < midX ? 0 : 30));
                camera.planes[0][y * c.width + x] = level;
            }
        for (size_t p = 1; p < 3; ++p)
            std::fill(camera.planes[p].begin(), camera.planes[p].end(), 128);
        while (ImageBuf* old = info->localImageQueue.pop())
            info->localImageQueue.recycle(old);
        run(camera);
        ImageBuf* picture = info->localImageQueue.pop();
        ASSERT_NE(picture, nullptr);
        ASSERT_EQ(picture->width, 512);
        ASSERT_EQ(picture->height, 576);
        const uint8_t* y = picture->data.get();
        // Away from the quadrant borders (the scaler blends across them), each quadrant of the
        // picture shows its own level, and nothing of the dark surround.
        auto at = [&](int px, int py) { return static_cast<int>(y[py * 512 + px]); };
        for (int py : {0, 100, 250})
            for (int px : {0, 100, 240}) {
                EXPECT_NEAR(at(px, py), 100, 6) << px << "," << py;
                EXPECT_NEAR(at(511 - px, py), 130, 6) << 511 - px << "," << py;
                EXPECT_NEAR(at(px, 575 - py), 200, 6) << px << "," << 575 - py;
                EXPECT_NEAR(at(511 - px, 575 - py), 230, 6) << 511 - px << "," << 575 - py;
            }
        info->localImageQueue.recycle(picture);
    }
}

TEST_F(CohostFilterTest, FlippedFramesAreReadBottomUp)
{
    FilterInfo* info = create();
    for (video_format format : {VIDEO_FORMAT_I420, VIDEO_FORMAT_NV12}) {
        Frame upright(format, 640, 480, 1);
        Frame flipped(format, 640, 480, 1);
        for (size_t p = 0; p < upright.planes.size(); ++p) {
            const size_t line = upright.frame.linesize[p];
            const size_t rows = upright.planes[p].size() / line;
            for (size_t row = 0; row < rows; ++row) {
                memcpy(flipped.planes[p].data() + row * line,
                       upright.planes[p].data() + (rows - 1 - row) * line, line);
            }
        }
        flipped.frame.flip = true;
        run(upright);
        run(flipped);
        ImageBuf* a = info->localImageQueue.pop();
        ImageBuf* b = info->localImageQueue.pop();
        ASSERT_TRUE(a && b);
        EXPECT_EQ(0, memcmp(a->data.get(), b->data.get(), a->size)) << "format " << format;
        info->localImageQueue.recycle(a);
        info->localImageQueue.recycle(b);
    }
}

// A clear-text server address off this machine would carry the server's secret in clear: the
// engine refuses it at once, the log says why, and the join of the first set-up is refused.
TEST_F(CohostFilterTest, ClearTextServerOffThisMachineIsRefusedWithALogLine)
{
    writeCohostSettings(runtime.path(), kTestRtcAppId, "ws://10.1.2.3:8188", "secret");
    FilterInfo* info = create("11-5", "11");
    ASSERT_NE(info->engine, nullptr);
    EXPECT_EQ(log.count(LOG_INFO, "VXCOHOST: error=-2,msg=ws:// would send the server's secret "
                                  "in clear: it is only for a server on this machine; use "
                                  "wss:// onError"),
              1u);
    Frame hd(VIDEO_FORMAT_NV12, 1280, 720);
    run(hd);
    EXPECT_TRUE(log.contains("VXCOHOST:channelId=11-5,uid=11,ret=-7,profileRet=0"));
}

TEST_F(CohostFilterTest, SetUpRunsOnEachSizeOrFormatChangeAndJoinsEachTime)
{
    writeCohostSettings(runtime.path(), kTestRtcAppId, JanusTestEnvironment::get().url());
    FilterInfo* info = create("pk-setup", "77abc");
    ASSERT_NE(info->engine, nullptr);
    Frame hd(VIDEO_FORMAT_NV12, 1280, 720);
    Frame vga(VIDEO_FORMAT_NV12, 640, 480);
    Frame vgaI420(VIDEO_FORMAT_I420, 640, 480);
    run(hd);
    run(hd);
    run(vga);
    run(vgaI420);
    EXPECT_EQ(info->lastFormat, VIDEO_FORMAT_I420);
    size_t setUps = 0;
    {
        std::lock_guard<std::mutex> lock(log.mutex);
        for (const auto& line : log.lines) {
            setUps += line.second.rfind("VXCOHOST:outWidth=", 0) == 0 ? 1 : 0;
        }
    }
    EXPECT_EQ(setUps, 3u);
    EXPECT_TRUE(log.contains("VXCOHOST:outWidth=640,outHeight=720,pixelFormat=" +
                             std::to_string(static_cast<int>(AV_PIX_FMT_NV12)) +
                             ",channelId=pk-setup,uid=77abc joinChannel"));
    EXPECT_TRUE(log.contains("VXCOHOST:channelId=pk-setup,uid=77abc,ret=0,profileRet=0"));
    // Joined again while in the channel: the engine's answer is only logged.
    EXPECT_TRUE(log.contains("VXCOHOST:channelId=pk-setup,uid=77abc,ret=-17,profileRet=0"));
    // "77abc" begins with a number: the engine joined as 77. A first join in the process waits
    // for the media set-up and the DTLS key: seconds under a sanitizer on a busy machine.
    EXPECT_TRUE(
        log.waitFor(LOG_INFO, "VXCOHOST: channel = pk-setup,uid = 77 onJoinChannelSuc", 20000));
}

TEST_F(CohostFilterTest, UnmappedFormatAndEmptyFramesPassUntouched)
{
    FilterInfo* info = create();
    Frame i444(VIDEO_FORMAT_I444, 64, 64);
    const auto before = i444.planes;
    EXPECT_EQ(run(i444), &i444.frame);
    EXPECT_EQ(run(i444), &i444.frame);
    EXPECT_EQ(log.count(LOG_ERROR, "VXCOHOS:frame format error,format=10"), 2u);
    EXPECT_EQ(i444.planes, before);
    EXPECT_EQ(info->localImageQueue.queued(), 0u);
    EXPECT_EQ(info->lastWidth, 0u);
    // Back to a usable camera format after a refused one: set up again, not the freed scalers.
    Frame nv12(VIDEO_FORMAT_NV12, 64, 64);
    run(nv12);
    run(i444);
    run(nv12);
    EXPECT_EQ(info->localImageQueue.queued(), 2u);
    Frame empty(VIDEO_FORMAT_I420, 0, 0);
    EXPECT_EQ(run(empty), &empty.frame);
    EXPECT_EQ(info->lastWidth, 64u);
}

TEST_F(CohostFilterTest, WarmFramesAllocateNothing)
{
    if (!vxtest::kAllocationsCounted) {
        GTEST_SKIP() << "allocation counting needs the plain allocator";
    }
    create();
    Frame camera(VIDEO_FORMAT_NV12, 1280, 720);
    for (int i = 0; i < 20; ++i) {
        run(camera);
    }
    const long before = vxtest::allocations.load();
    for (int i = 0; i < 30; ++i) {
        run(camera);
    }
    EXPECT_EQ(vxtest::allocations.load(), before);
}

// The engine's capture and render threads keep calling while filters come and go.
TEST_F(CohostFilterTest, FilterGoesSafelyWhileTheEngineCallsBack)
{
    std::atomic<bool> running{true};
    IVideoFrameObserver& observer = cohostVideoObserver();
    auto caller = [&](bool capture) {
        std::vector<uint8_t> planes;
        while (running) {
            IVideoFrameObserver::VideoFrame frame = engineFrame(planes);
            frame.yStride = 512;
            frame.uStride = frame.vStride = 256;
            if (capture) {
                observer.onCaptureVideoFrame(frame);
            } else {
                observer.onRenderVideoFrame(3, frame);
            }
        }
    };
    writeCohostSettings(runtime.path(), kTestRtcAppId,
                        JanusTestEnvironment::get().url()); // the engine's own threads call too
    std::thread captureThread(caller, true);
    std::thread renderThread(caller, false);
    Frame camera(VIDEO_FORMAT_NV12, 1280, 720);
    for (int round = 0; round < 10; ++round) {
        // A channel of its own per round, with 3 as the partner.
        const std::string own = std::to_string(100 + round);
        ASSERT_NE(create(("3-" + own).c_str(), own.c_str()), nullptr);
        for (int i = 0; i < 5; ++i) {
            run(camera);
        }
        destroy();
    }
    running = false;
    captureThread.join();
    renderThread.join();
    EXPECT_EQ(filterInfo, nullptr);
    EXPECT_EQ(filterValid.load(), 0);
}

TEST(UserStatusCallbackTest, CalledOnceAtOnceWithJoin)
{
    struct Call
    {
        int count = 0;
        int64_t uid = 0;
        std::string status, extra;
    } call;
    setUserStatusCallback(&call,
                          [](void* data, int64_t uid, const char* status, const char* extra) {
                              auto* c = static_cast<Call*>(data);
                              c->count++;
                              c->uid = uid;
                              c->status = status;
                              c->extra = extra;
                          });
    EXPECT_EQ(call.count, 1);
    EXPECT_EQ(call.uid, 100001);
    EXPECT_EQ(call.status, "join");
    EXPECT_EQ(call.extra, "");
}
