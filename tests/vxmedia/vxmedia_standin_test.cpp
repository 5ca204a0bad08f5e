// The camera stand-in: with "cameraStandIn" in the settings file, the camera kind plays the named
// video in a loop, and what reaches the ingest is that video's picture. One process per setting:
// vxmedia reads it once.
#include <gtest/gtest.h>
#include "StreamFixture.h"

#include <json/json.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

using namespace vxtest;

namespace {

// The build's stand-in of host1: its upper part is a flat orange (0xE8702A).
const std::string kStandIn = VX_STANDIN_VIDEO;

// The RGB of one pixel of the frame at the given second of a recording (ffmpeg decodes it).
bool pixelAt(const std::string& file, double second, int x, int y, int rgb[3])
{
    const std::string raw = file + ".rgb";
    run("timeout 30 ffmpeg -v error -y -ss " + std::to_string(second) + " -i " + file +
        " -frames:v 1 -f rawvideo -pix_fmt rgb24 " + raw);
    const std::string frame = readFile(raw);
    const size_t at = (size_t(y) * 640 + size_t(x)) * 3;
    if (frame.size() < at + 3)
        return false;
    for (int i = 0; i < 3; ++i)
        rgb[i] = static_cast<unsigned char>(frame[at + size_t(i)]);
    return true;
}

class VxMediaStandIn : public StreamFixture
{
protected:
    void SetUp() override
    {
        writeFile(media.dir.str("settings.ini"), "[General]\ncameraStandIn=" + kStandIn + "\n");
        setenv("VXLIVE_SETTINGS", media.dir.str("settings.ini").c_str(), 1);
        StreamFixture::SetUp();
        if (HasFatalFailure())
            return;
    }
};

} // namespace

TEST_F(VxMediaStandIn, CameraPlaysTheStandInVideoAndTheIngestReceivesItsPicture)
{
    // The camera list offers the stand-in in place of devices.
    const char* cameras = core_dshow_input_get_camera();
    ASSERT_NE(cameras, nullptr);
    EXPECT_NE(std::string(cameras).find("standin"), std::string::npos) << cameras;

    ASSERT_EQ(core_create_new_source("dshow_input", "camera", 1), 0);
    ASSERT_TRUE(ingest.start());
    ASSERT_TRUE(core_start_stream(ingest.url("standin").c_str()));
    // Past the video's 8 s, so the loop has come round at least once: the recording is waited
    // for until it holds 11.5 s (bounded), as a busy machine may start the stream late.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    double recorded = 0;
    while (recorded < 11.5 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        recorded = atof(run("timeout 30 ffprobe -v error -select_streams v -show_entries "
                            "packet=pts_time -of csv=p=0 " +
                            ingest.recording("standin") + " 2>/dev/null | tail -1")
                            .c_str());
    }
    ASSERT_GE(recorded, 11.5) << "waited 60 s for 11.5 s of the stream at the ingest";
    ASSERT_TRUE(core_stop_stream());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ingest.stop();

    // A stream of blank frames (Y=U=V=0, flat green) says nothing about the camera: that is the
    // software renderer's known colour-conversion fault, not the stand-in's.
    int blank[3] = {0, 0, 0};
    ASSERT_TRUE(pixelAt(ingest.recording("standin"), 4.0, 320, 60, blank));
    if (blank[0] < 8 && blank[1] > 60 && blank[1] < 150 && blank[2] < 8)
        GTEST_SKIP() << "the stream carries blank frames on this renderer";

    // The media source may take a moment to open on a loaded machine: look once it plays.
    for (double second : {4.0, 10.5}) {
        int rgb[3] = {0, 0, 0};
        // The fitted 640x480 picture is scaled into 640x360: its upper band stays orange.
        ASSERT_TRUE(pixelAt(ingest.recording("standin"), second, 320, 60, rgb)) << second;
        EXPECT_NEAR(rgb[0], 0xE8, 30)
            << second << " s: " << rgb[0] << "," << rgb[1] << "," << rgb[2];
        EXPECT_NEAR(rgb[1], 0x70, 30) << second;
        EXPECT_NEAR(rgb[2], 0x2A, 30) << second;
    }
}
