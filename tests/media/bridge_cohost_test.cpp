// The co-host layout over the real vxmedia. The plug-in's filter and sources are played by small
// stand-ins registered with libobs here, so the layout is checked apart from the plug-in itself.
#include "BridgeFixture.h"

#include "JsonHelper.h"
#include "ObsCoreWrapper.h"

#include <obs-module.h>

#include <thread>
#include <vector>

using namespace vxtest;

namespace {

// Stand-ins with the plug-in's ids: a pass-through filter and two 576x512 video sources.
void* createStandIn(obs_data_t*, obs_source_t* source)
{
    return source;
}
void destroyStandIn(void*) {}
uint32_t standInWidth(void*)
{
    return 576;
}
uint32_t standInHeight(void*)
{
    return 512;
}
void renderNothing(void*, gs_effect_t*) {}
void renderFilter(void* data, gs_effect_t*)
{
    obs_source_skip_video_filter(static_cast<obs_source_t*>(data));
}
const char* standInName(void*)
{
    return "stand-in";
}

void registerStandIns()
{
    obs_source_info filter = {};
    filter.id = "agora_filter";
    filter.type = OBS_SOURCE_TYPE_FILTER;
    filter.output_flags = OBS_SOURCE_VIDEO;
    filter.get_name = standInName;
    filter.create = createStandIn;
    filter.destroy = destroyStandIn;
    filter.video_render = renderFilter;
    obs_register_source(&filter);
    for (const char* id : {"agora_video", "local_agora_video"}) {
        obs_source_info src = {};
        src.id = id;
        src.type = OBS_SOURCE_TYPE_INPUT;
        src.output_flags = OBS_SOURCE_VIDEO;
        src.get_name = standInName;
        src.create = createStandIn;
        src.destroy = destroyStandIn;
        src.get_width = standInWidth;
        src.get_height = standInHeight;
        src.video_render = renderNothing;
        obs_register_source(&src);
    }
}

class CoHost : public BridgeFixture
{
protected:
    void SetUp() override
    {
        BridgeFixture::SetUp();
        if (HasFatalFailure())
            return;
        registerStandIns();
        // The camera: a 1280x720 picture fitted to the output.
        ASSERT_EQ(core_create_new_source("color_source", "camera", 1), 0);
        core_set_source_settings("camera", "{\"width\":1280,\"height\":720}", "");
        core_sceneitem_set_info("camera", 3);
        // The colour source takes its size on the next video tick (square until then).
        for (int i = 0; i < 1000 && region("camera").w != 1280.0f; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    bool layoutOn() const { return core_filter_enabled("camera", "agora_filter"); }
};

} // namespace

TEST_F(CoHost, AddBuildsTheSideBySideLayout)
{
    addAgoraFilter("7-9", "7");
    EXPECT_TRUE(layoutOn());
    EXPECT_TRUE(core_source_exist("agora_video"));
    EXPECT_TRUE(core_source_exist("local_agora_video"));
    // Centres at +320 and -320 from the middle of the 1280-wide picture.
    EXPECT_FLOAT_EQ(region("agora_video").x, 640.0f + 320.0f - 288.0f);
    EXPECT_FLOAT_EQ(region("agora_video").w, 576.0f);
    EXPECT_FLOAT_EQ(region("local_agora_video").x, 640.0f - 320.0f - 288.0f);
    EXPECT_FLOAT_EQ(region("camera").x, -10000.0f);
    Json::Value scene;
    JsonHelper::parse(core_get_source_from_scene("obs_normal"), scene);
    EXPECT_EQ(scene["sources_list"][0]["name"].asString(), "camera"); // at the bottom
    EXPECT_TRUE(core_source_exist("audio_output_capture"));
    // A fresh output capture plays at full volume, which counts as unset: 15 %.
    EXPECT_FLOAT_EQ(core_get_source_volume("audio_output_capture"), 0.15f);
    EXPECT_TRUE(logged("[addAgoraFilter]"));
}

TEST_F(CoHost, OddRenderWidthGivesTheSameOffsets)
{
    ASSERT_EQ(core_set_video(1282, 720, 30), 0);
    addAgoraFilter("7-9", "7");
    EXPECT_FLOAT_EQ(region("agora_video").x, 641.0f + 320.0f - 288.0f);
    EXPECT_FLOAT_EQ(region("local_agora_video").x, 641.0f - 320.0f - 288.0f);
}

TEST_F(CoHost, SecondAddWhileOnChangesNothing)
{
    addAgoraFilter("7-9", "7");
    core_set_source_pos("agora_video", 5, 5);
    core_set_source_volume("audio_output_capture", 0.4f);
    addAgoraFilter("7-11", "7");
    EXPECT_FLOAT_EQ(region("agora_video").x, 640.0f + 5.0f - 288.0f);
    EXPECT_FLOAT_EQ(core_get_source_volume("audio_output_capture"), 0.4f);
    EXPECT_TRUE(logged("agorafilter exist"));
}

TEST_F(CoHost, LeftOverSourcesWithoutTheFilterAreMadeAnew)
{
    ASSERT_EQ(core_create_new_source("agora_video", "agora_video", 1), 0);
    core_set_source_volume("agora_video", 0.3f); // marks this instance
    addAgoraFilter("7-9", "7");
    EXPECT_TRUE(layoutOn());
    EXPECT_FLOAT_EQ(core_get_source_volume("agora_video"), 1.0f);
    EXPECT_FLOAT_EQ(region("agora_video").x, 640.0f + 320.0f - 288.0f);
}

TEST_F(CoHost, CameraCropOnlyInsideTheLayout)
{
    setCameraCropPos(1280, 720);
    EXPECT_FLOAT_EQ(region("camera").x, 0.0f);
    EXPECT_FLOAT_EQ(region("camera").w, 1280.0f);
    EXPECT_FALSE(logged("renderWidth="));

    addAgoraFilter("7-9", "7");
    setCameraCropPos(1280, 720);
    EXPECT_TRUE(logged("renderWidth=1280,renderHeight=720,cameraWidth=1280, cameraHeight=720"));
    // Left half: a quarter cut from each side, centred where local_agora_video stands.
    SourceRegion cam = region("camera");
    EXPECT_FLOAT_EQ(cam.x, 0.0f);
    EXPECT_FLOAT_EQ(cam.w, 640.0f);
    EXPECT_FLOAT_EQ(cam.h, 720.0f);
}

TEST_F(CoHost, RemoveRestoresTheCameraWithOrWithoutALayout)
{
    removeAgoraFilter(); // nothing to take down: every step still runs
    EXPECT_FLOAT_EQ(region("camera").w, 1280.0f);

    addAgoraFilter("7-9", "7");
    setCameraCropPos(1280, 720);
    removeAgoraFilter();
    EXPECT_FALSE(layoutOn());
    EXPECT_FALSE(core_source_exist("agora_video"));
    EXPECT_FALSE(core_source_exist("local_agora_video"));
    EXPECT_FALSE(core_source_exist("audio_output_capture"));
    SourceRegion cam = region("camera");
    EXPECT_FLOAT_EQ(cam.x, 0.0f);
    EXPECT_FLOAT_EQ(cam.y, 0.0f);
    EXPECT_FLOAT_EQ(cam.w, 1280.0f);
    EXPECT_FLOAT_EQ(cam.h, 720.0f);
}

// The room-message thread, the worker thread and the interface thread change the layout at once;
// each change runs whole, so a final add always builds a complete layout.
TEST_F(CoHost, OverlappingChangesFromSeveralThreads)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 15; ++i) {
                if ((i + t) % 2)
                    addAgoraFilter("7-9", "7");
                else
                    removeAgoraFilter();
                setCameraCropPos(1280, 720);
            }
        });
    for (auto& th : threads)
        th.join();
    removeAgoraFilter();
    addAgoraFilter("7-9", "7");
    EXPECT_TRUE(layoutOn());
    EXPECT_TRUE(core_source_exist("agora_video"));
    EXPECT_TRUE(core_source_exist("local_agora_video"));
    EXPECT_TRUE(core_source_exist("audio_output_capture"));
    EXPECT_FLOAT_EQ(region("camera").x, -10000.0f);
}
