// The co-host layout comes down on every road out of a co-host session the host takes: the live
// button's stop road, the close button, sign-out, and the next start when the stored scene still
// holds it. Checked in the scene itself: the filter, the two co-host pictures, the co-host sound
// and the camera back over the whole picture.
#include "RoomFixture.h"

#include "WebApi.h"

#include <QStringList>

using namespace roomtest;

namespace {

bool layoutOn()
{
    return core_filter_enabled("camera", "agora_filter") && core_source_exist("agora_video") &&
           core_source_exist("local_agora_video");
}

// What is still left of the layout, "" when all of it is gone and the camera fills the picture.
std::string layoutLeft()
{
    QStringList left;
    if (core_filter_enabled("camera", "agora_filter"))
        left << "the camera's agora_filter";
    for (const char* source : {"agora_video", "local_agora_video", "audio_output_capture"})
        if (core_source_exist(source))
            left << source;
    float x = 0, y = 0, w = 0, h = 0;
    core_get_source_region("camera", &x, &y, &w, &h);
    if (x != 0 || y != 0 || w != kWidth || h != kHeight)
        left << QStringLiteral("the camera at %1,%2 %3x%4").arg(x).arg(y).arg(w).arg(h);
    return left.join(", ").toStdString();
}

bool layoutDown()
{
    return layoutLeft().empty();
}

class StudioLayout : public RoomFixture
{
protected:
    // The platform reports a co-host session: the window puts the layout on.
    void pairWithCohost()
    {
        server.setReply(kPkInfoPath, 200, pkInfoReply(200, "2002", "3003"));
        WebApi::getPkInfo(window.get());
        ASSERT_TRUE(waitUntil(layoutOn, 10000)) << "left: " << layoutLeft();
        server.setReply(kPkInfoPath, 200, envelope(-1240));
    }
};

} // namespace

TEST_F(StudioLayout, StopRoadTakesTheLayoutDown)
{
    vxtest::RtmpIngest ingest;
    server.setReply(kPkInfoPath, 200, pkInfoReply(200, "2002", "3003"));
    goLive(ingest, "layout");
    // The start of the broadcast asked for the session and put the layout on.
    ASSERT_TRUE(waitUntil(layoutOn, 10000)) << "left: " << layoutLeft();
    server.setReply(kPkInfoPath, 200, envelope(-1240));

    stopLive();
    EXPECT_TRUE(waitUntil(layoutDown, 10000)) << "left after the stop: " << layoutLeft();
}

TEST_F(StudioLayout, CloseTakesTheLayoutDownBeforeTheUpload)
{
    pairWithCohost();
    // The upload's reply is held back: the layout must be gone before it, not only with the
    // shutdown that follows it.
    server.setDelayedReply("v1/upload/live-log", 1500, 200, envelope(200));
    button("mainWinCloseBtn")->click();
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(layoutLeft(), "") << "while the upload is in flight";
    ASSERT_TRUE(waitUntil([&] { return !server.requests("v1/upload/live-log").isEmpty(); }, 10000));
    ASSERT_TRUE(waitUntil([] { return manager()->inFlightCount() == 0; }, 15000));
    EXPECT_EQ(layoutLeft(), "");
}

TEST_F(StudioLayout, SignOutTakesTheLayoutDown)
{
    showAndConnect();
    pairWithCohost();
    window->loginOutTriggered();
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(layoutLeft(), "");
    // Nothing puts it back once the room client is gone.
    pumpFor(500);
    EXPECT_EQ(layoutLeft(), "");
}

TEST_F(StudioLayout, NextStartTakesDownALayoutKeptInTheStoredScene)
{
    // A run that ended with the layout on (killed in a co-host session) stored it with the scene.
    window.reset();
    addAgoraFilter("2002-3003", "2002");
    ASSERT_TRUE(layoutOn());
    ASSERT_TRUE(save_all());

    window = std::make_unique<LiveMainWindow>(nullptr);
    EXPECT_EQ(layoutLeft(), "");
    save_all(); // later tests start from a scene without it
}
