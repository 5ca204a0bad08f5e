// A co-host in the broadcast, end to end: the host is live to a local nginx ingest, the platform
// says a co-host session runs, a second member of the session's channel (a peer program on the
// real-time engine) sends a flat colour, and the recording at the ingest shows that colour where
// the co-host's picture stands.
#include "RoomFixture.h"

#include "JanusTestEnvironment.h"
#include "PeerProcess.h"
#include "Picture.h"
#include "WebApi.h"

#include <QElapsedTimer>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

using namespace roomtest;
using vxtest::region;
using vxtest::SourceRegion;

namespace {

// The peer's picture: luma 0xB0 with the engine peer's fixed chroma (Cb 0x60, Cr 0xA0), which
// the co-host plug-in hands to libobs as BT.601 limited range.
constexpr int kPeerLuma = 0xB0;

vxtest::Rgb bt601(int y, int cb, int cr)
{
    auto clamp = [](double v) { return std::clamp(static_cast<int>(std::lround(v)), 0, 255); };
    const double l = 1.164 * (y - 16);
    return {clamp(l + 1.596 * (cr - 128)), clamp(l - 0.392 * (cb - 128) - 0.813 * (cr - 128)),
            clamp(l + 2.017 * (cb - 128))};
}

bool layoutOn()
{
    return core_filter_enabled("camera", "agora_filter") && core_source_exist("agora_video") &&
           core_source_exist("local_agora_video");
}

// The host's camera: a looping clip of one colour, played by libobs's media source, so that
// pictures reach the co-host filter as they do from a real camera.
const vxtest::Rgb kCameraColour{32, 64, 192};

class StudioCohost : public RoomFixture
{
protected:
    void SetUp() override
    {
        RoomFixture::SetUp();
        const std::string clip = dir.filePath(QStringLiteral("camera.mkv")).toStdString();
        char colour[16];
        snprintf(colour, sizeof colour, "0x%02X%02X%02X", kCameraColour.r, kCameraColour.g,
                 kCameraColour.b);
        vxtest::run("timeout 60 ffmpeg -v error -y -f lavfi -i color=c=" + std::string(colour) +
                    ":s=640x360:r=30:d=2 -pix_fmt yuv420p -c:v mpeg4 -q:v 2 '" + clip + "'");
        core_source_remove("camera");
        ASSERT_EQ(core_create_new_source("ffmpeg_source", "camera", 1), 0);
        const std::string settings =
            "{\"local_file\":\"" + clip + "\",\"is_local_file\":true,\"looping\":true}";
        ASSERT_TRUE(core_set_source_settings("camera", settings.c_str(), ""));
        core_sceneitem_set_info("camera", 3);
    }
    void TearDown() override
    {
        RoomFixture::TearDown();
        core_source_remove("camera");
    }
};

} // namespace

TEST_F(StudioCohost, CoHostColourReachesTheRecordedBroadcast)
{
    const vxtest::Rgb peerColour = bt601(kPeerLuma, 0x60, 0xA0);
    room.setReplyHeartbeats(true);
    showAndConnect();

    // The platform reports the session when the broadcast starts: the layout goes on.
    server.setReply(kPkInfoPath, 200, pkInfoReply(200, "2002", "3003"));
    vxtest::RtmpIngest ingest;
    goLive(ingest, "cohost");
    ASSERT_TRUE(waitUntil(layoutOn, 10000));
    EXPECT_EQ(obsLogHits("channelId=2002-3003,ownUserId=2002"), 1);

    // Where the co-host's picture shows: its part of the output not covered by the host's own
    // picture (created after it, so drawn over it).
    const SourceRegion cohost = region("agora_video");
    const SourceRegion own = region("local_agora_video");
    const float left = std::max(cohost.x, own.x + own.w);
    const float right = std::min(cohost.x + cohost.w, static_cast<float>(kWidth));
    ASSERT_LT(left + 8, right) << "no uncovered part of the co-host picture";
    const int sampleX = static_cast<int>((left + right) / 2);
    const int sampleY = static_cast<int>(
        std::clamp(cohost.y + cohost.h / 2, 0.0f, static_cast<float>(kHeight - 1)));

    // Let some frames go out before the co-host is there.
    vxtest::waitUntil([] { return false; }, 1500);

    ASSERT_TRUE(JanusTestEnvironment::get().ready()) << JanusTestEnvironment::get().why();
    PeerProcess peer(JanusTestEnvironment::get().url(), kRtcAppId, "2002-3003", 3003, kPeerLuma,
                     60);
    ASSERT_TRUE(peer.running());
    EXPECT_TRUE(peer.waitFor("joined 3003", 10000));
    EXPECT_TRUE(waitUntil([] { return obsLogHits("uid=3003 onUserJoin") > 0; }, 10000));
    // The co-host stays until its picture has reached the ingest (a first join on a busy or fresh
    // machine takes seconds), read from the recording as it grows; bounded.
    QElapsedTimer sinceRead;
    const auto recorded = [&] {
        if (sinceRead.isValid() && sinceRead.elapsed() < 500)
            return false; // one ffmpeg read every half second
        sinceRead.start();
        for (const auto& frame :
             vxtest::decodeFrames(ingest.recording("cohost"), kWidth, kHeight, 3))
            if (vxtest::near(frame.at(sampleX, sampleY), peerColour, 16))
                return true;
        return false;
    };
    EXPECT_TRUE(waitUntil(recorded, 45000))
        << "the co-host's picture did not reach the ingest within 45 s";
    vxtest::waitUntil([] { return false; }, 1000);

    // The co-host leaves while the host is live: nothing breaks, the broadcast goes on.
    peer.stop();
    EXPECT_TRUE(waitUntil([] { return obsLogHits("uid=3003,reason=") > 0; }, 10000));
    vxtest::waitUntil([] { return false; }, 1000);
    EXPECT_EQ(window->liveState(), 1);
    EXPECT_TRUE(layoutOn());

    // The platform no longer knows the session: the layout comes down.
    server.setReply(kPkInfoPath, 200, envelope(-1));
    WebApi::getPkInfo(window.get());
    EXPECT_TRUE(waitUntil([] { return !core_filter_enabled("camera", "agora_filter"); }, 10000));
    EXPECT_FALSE(core_source_exist("agora_video"));

    stopLive();
    ingest.stop();

    const auto frames = vxtest::decodeFrames(ingest.recording("cohost"), kWidth, kHeight, 3);
    ASSERT_GT(frames.size(), 30u) << ingest.errorLog();
    const vxtest::RgbImage* shown = nullptr;
    for (const auto& frame : frames)
        if (!shown && vxtest::near(frame.at(sampleX, sampleY), peerColour, 16))
            shown = &frame;
    ASSERT_NE(shown, nullptr) << "co-host colour " << vxtest::describe(peerColour) << " never at "
                              << sampleX << "," << sampleY << "; first frame has "
                              << vxtest::describe(frames.front().at(sampleX, sampleY))
                              << ", last has "
                              << vxtest::describe(frames.back().at(sampleX, sampleY));
    // Beside it, the host's own picture as sent into the channel: the camera's colour.
    const int ownX = static_cast<int>((std::max(own.x, 0.0f) + cohost.x) / 2);
    EXPECT_TRUE(vxtest::near(shown->at(ownX, sampleY), kCameraColour, 16))
        << vxtest::describe(shown->at(ownX, sampleY)) << " at " << ownX << "," << sampleY;
    // It came with the co-host: the first frames, sent before the peer joined, do not show it.
    EXPECT_FALSE(vxtest::near(frames.front().at(sampleX, sampleY), peerColour, 16));
    if (const char* out = std::getenv("VX_SNAPSHOT_DIR"))
        shown->savePng(std::string(out) + "/studio-cohost.png");
}
