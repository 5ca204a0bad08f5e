/*
 * Drives a running media core through its core_* calls and checks the scene they leave behind. For
 * each test the fixture writes a 1280x720, 25 fps configuration, starts the core on it and takes
 * the microphone out, so the body begins with an empty scene. Sources are addressed by name, and
 * results come back as return codes, as JSON text that goes through parse, or as geometry read
 * with region. Sizes and pictures take effect on libobs's video thread, so the tests poll for them
 * before they check positions. Some tests also call libobs directly, to register test sources,
 * filters and encoders or to list what it knows.
 */
#include <sys/stat.h>
#include <gtest/gtest.h>

#include "JsonText.h"
#include "MediaFixture.h"
#include "TestEncoder.h"
#include "TestSources.h"

#include <obs.hpp>

#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

using namespace vxtest;

namespace {

// A colour source of the given size; libobs applies the size on its next video tick.
int createColor(const char* name, int w, int h)
{
    // A failed creation is handed back at once without the wait below, so callers assert on 0
    // before they rely on the geometry.
    int ret = core_create_new_source("color_source", name, 1);
    if (ret == 0) {
        std::string s =
            "{\"width\":" + std::to_string(w) + ",\"height\":" + std::to_string(h) + "}";
        core_set_source_settings(name, s.c_str(), "");
        // A new item shows the source at its natural size.
        for (int i = 0; i < 1000 && region(name).w != float(w); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Also reached when the wait runs out after 1000 rounds of 10 ms, about 10 seconds. A 0
    // therefore means the source was created, not that it has its size; a late size shows up in
    // the caller's own region checks.
    return ret;
}

// GoogleTest builds a new fixture object for each test, so every test gets its own MediaEnv and
// its own start of the core.
class VxMediaScene : public ::testing::Test
{
protected:
    MediaEnv media;
    void SetUp() override
    {
        // The configuration has to be on disk before init, which takes the video size, frame rate
        // and bitrate from it.
        writeFile(media.config + "/basic.json", basicJson(1280, 720, 25, 1800));
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
        // core that did not start. TearDown still runs and prints the log.
        ASSERT_EQ(media.init(), 1);
        // Every start puts the microphone into the scene (vxmedia_mic_test); the tests here
        // arrange sources of their own and take it out first.
        ASSERT_EQ(parse(core_get_source_from_scene("obs_normal"))["sources_list"].size(), 1u);
        // Leaves the scene at zero items. The tests count sources and index sources_list from 0 on
        // that basis.
        ASSERT_TRUE(core_source_remove("audio_input_capture"));
    }
    // Runs before the media member is destroyed, so the log path is still there to read.
    void TearDown() override
    {
        if (HasFailure()) // libobs's own account of what went wrong
            std::cerr << readFile(media.log);
    }
};

} // namespace

// The fixture starts the core without a preview window, so the render region is the whole 1280x720
// output at scale 1.
TEST_F(VxMediaScene, StartsWithTheConfiguredVideoAndLogsToTheMediaLog)
{
    int w = 0, h = 0;
    ASSERT_EQ(core_get_video_width_heigth(&w, &h), 0);
    EXPECT_EQ(w, 1280);
    EXPECT_EQ(h, 720);
    // The starting values differ from the expected ones, so a call that leaves its outputs
    // untouched cannot pass.
    int x = -1, y = -1, rw = 0, rh = 0;
    core_get_preview_render_region(&x, &y, &rw, &rh);
    EXPECT_EQ(x, 0);
    EXPECT_EQ(rw, 1280);
    EXPECT_EQ(rh, 720);
    EXPECT_FLOAT_EQ(core_get_preview_wnd_scale(), 1.0f); // no preview window
    Json::Value scene = parse(core_get_source_from_scene("obs_normal"));
    ASSERT_TRUE(scene["sources_list"].isArray());
    EXPECT_EQ(scene["sources_list"].size(), 0u);
    // An unknown scene name gives null, unlike an empty scene, which gives JSON with an empty
    // sources_list.
    EXPECT_EQ(core_get_source_from_scene("other"), nullptr);
    EXPECT_NE(readFile(media.log).find("vxmedia: video 1280x720@25, 1800 kbit/s"),
              std::string::npos);
}

TEST_F(VxMediaScene, CreatesListsAndRemovesSourcesByName)
{
    EXPECT_EQ(core_create_new_source("watermark", "watermark", 1), 0);
    EXPECT_EQ(createColor("camera", 640, 360), 0);
    EXPECT_TRUE(core_source_exist("watermark"));
    // The same kind and name again is accepted; another kind under a taken name is not.
    EXPECT_EQ(core_create_new_source("watermark", "watermark", 1), 0);
    EXPECT_EQ(core_create_new_source("color_source", "watermark", 1), -2);
    // A failed creation must not occupy the name, which the next line checks.
    EXPECT_EQ(core_create_new_source("no_such_type", "x", 1), -3);
    EXPECT_FALSE(core_source_exist("x"));

    Json::Value scene = parse(core_get_source_from_scene("obs_normal"));
    // Two items, not three: creating the watermark a second time succeeded without adding another
    // one.
    ASSERT_EQ(scene["sources_list"].size(), 2u);
    EXPECT_EQ(scene["sources_list"][0]["id"].asString(), "watermark");
    EXPECT_EQ(scene["sources_list"][0]["name"].asString(), "watermark");
    EXPECT_EQ(scene["sources_list"][1]["id"].asString(), "color_source");

    // The watermark shows our own 100x40 picture.
    Json::Value wm = parse(core_get_source_settings("watermark"));
    EXPECT_NE(wm["file"].asString().find("data/watermark.png"), std::string::npos);
    SourceRegion r;
    for (int i = 0; i < 1000 && r.w != 100.0f; ++i) { // the picture loads on the next video tick
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        r = region("watermark");
    }
    EXPECT_FLOAT_EQ(r.w, 100.0f);
    EXPECT_FLOAT_EQ(r.h, 40.0f);

    EXPECT_TRUE(core_source_remove("camera"));
    EXPECT_FALSE(core_source_exist("camera"));
    // The second removal finds no such name and reports false, so the result tells whether
    // something was removed.
    EXPECT_FALSE(core_source_remove("camera"));
    EXPECT_EQ(parse(core_get_source_from_scene("obs_normal"))["sources_list"].size(), 1u);
}

// The fit takes the smaller of the two ratios: 1280/640 is 2 and 720/480 is 1.5, so the picture
// becomes 960x720. The 320 pixels left over in the width are split evenly, which puts its left
// edge at 160.
TEST_F(VxMediaScene, FitLayoutFitsTheOutputAndMovesByTopLeft)
{
    ASSERT_EQ(createColor("camera", 640, 480), 0);
    core_sceneitem_set_info("camera", VXMEDIA_LAYOUT_FIT);
    SourceRegion r = region("camera");
    EXPECT_FLOAT_EQ(r.x, 160.0f); // 4:3 fitted into 16:9, centred
    EXPECT_FLOAT_EQ(r.y, 0.0f);
    EXPECT_FLOAT_EQ(r.w, 960.0f);
    EXPECT_FLOAT_EQ(r.h, 720.0f);
    EXPECT_TRUE(core_set_source_pos("camera", -10000, 0));
    // For a fitted item the position is an offset from its centred place, not an absolute corner:
    // -10000 + 160 gives -9840.
    EXPECT_FLOAT_EQ(region("camera").x, -10000.0f + 160.0f);
    EXPECT_FALSE(core_set_source_pos("nothing", 0, 0));
}

// The co-host picture sits in the right half, the host's own in the left one, and the cropped
// camera where the host's own picture stands.
TEST_F(VxMediaScene, AbsoluteLayoutPlacesItemsAroundTheCentre)
{
    ASSERT_EQ(createColor("camera", 1280, 720), 0);
    ASSERT_EQ(createColor("agora_video", 576, 512), 0);
    ASSERT_EQ(createColor("local_agora_video", 576, 512), 0);
    core_sceneitem_set_info("camera", VXMEDIA_LAYOUT_FIT);
    for (const char* name : {"agora_video", "local_agora_video"}) {
        // Gives the item its box before the absolute layout is chosen. Half of this box, 288x256,
        // is what the expected corners below subtract.
        core_set_source_size(name, 576, 512);
        core_sceneitem_set_info(name, VXMEDIA_LAYOUT_ABSOLUTE);
    }
    // In the absolute layout the position runs from the centre of the output to the centre of the
    // item. Here the item's centre is at 640 + 320 = 960, so it spans 672 to 1248 across and 104
    // to 616 down.
    core_set_source_pos("agora_video", 320, 0);
    core_set_source_pos("local_agora_video", -320, 0);
    SourceRegion remote = region("agora_video"), local = region("local_agora_video");
    EXPECT_FLOAT_EQ(remote.x, 640.0f + 320.0f - 288.0f);
    EXPECT_FLOAT_EQ(remote.y, 360.0f - 256.0f);
    EXPECT_FLOAT_EQ(remote.w, 576.0f);
    EXPECT_FLOAT_EQ(remote.h, 512.0f);
    // The mirror image of the co-host's place: the centre is at 320, so the item spans 32 to 608
    // and stays in the left half.
    EXPECT_FLOAT_EQ(local.x, 640.0f - 320.0f - 288.0f);

    core_sceneitem_set_info("camera", VXMEDIA_LAYOUT_ABSOLUTE);
    // Cutting 320 from each side of the 1280 wide picture leaves 640x720. Its centre goes to 640 -
    // 320 = 320, so it covers 0 to 640, exactly the left half.
    core_set_source_crop_pos("camera", 320, 0, 320, 0, -320, 0);
    SourceRegion cam = region("camera");
    EXPECT_FLOAT_EQ(cam.x, 0.0f);
    EXPECT_FLOAT_EQ(cam.w, 640.0f);
    EXPECT_FLOAT_EQ(cam.h, 720.0f);

    // Taking the layout down restores the whole-picture camera.
    core_set_source_pos("camera", 0, 0);
    // Position, crop and layout are all put back, since the fit honours each of them. With the
    // crop left in place the camera would still be 640 wide, and with the old offset it would sit
    // 320 too far left.
    core_set_source_crop("camera", 0, 0, 0, 0);
    core_sceneitem_set_info("camera", VXMEDIA_LAYOUT_FIT);
    cam = region("camera");
    EXPECT_FLOAT_EQ(cam.x, 0.0f);
    EXPECT_FLOAT_EQ(cam.w, 1280.0f);
}

TEST_F(VxMediaScene, OrderVisibilityScaleAndVolume)
{
    ASSERT_EQ(core_create_new_source("watermark", "watermark", 1), 0);
    ASSERT_EQ(createColor("camera", 1280, 720), 0);
    // Reads the scene afresh on each call, so it shows the order after the move just made.
    auto names = [] {
        std::vector<std::string> out;
        Json::Value scene = parse(core_get_source_from_scene("obs_normal"));
        for (const auto& e : scene["sources_list"])
            out.push_back(e["name"].asString());
        return out;
    };
    EXPECT_EQ(names(), (std::vector<std::string>{"watermark", "camera"})); // bottom first
    EXPECT_TRUE(core_set_source_order("watermark", 2));                    // to the top
    EXPECT_EQ(names(), (std::vector<std::string>{"camera", "watermark"}));
    EXPECT_TRUE(core_set_source_order("watermark", 3)); // to the bottom
    EXPECT_EQ(names(), (std::vector<std::string>{"watermark", "camera"}));
    // A move code the call does not know is refused with false.
    EXPECT_FALSE(core_set_source_order("watermark", 7));

    EXPECT_TRUE(core_source_visible("camera"));
    EXPECT_TRUE(core_set_source_visible("camera", false));
    EXPECT_FALSE(core_source_visible("camera"));
    // The last argument is the starting visibility: 0 puts the source into the scene hidden.
    EXPECT_EQ(core_create_new_source("color_source", "hidden", 0), 0);
    EXPECT_FALSE(core_source_visible("hidden"));

    float sx = 0, sy = 0;
    ASSERT_TRUE(core_get_source_scale("camera", &sx, &sy));
    EXPECT_FLOAT_EQ(sx, 1.0f);
    EXPECT_TRUE(core_set_source_scale("camera", -sx, sy)); // mirrored
    ASSERT_TRUE(core_get_source_scale("camera", &sx, &sy));
    EXPECT_FLOAT_EQ(sx, -1.0f);
    // The mirrored item still reports a positive width, so callers can use the region without
    // looking at the sign of the scale.
    EXPECT_FLOAT_EQ(region("camera").w, 1280.0f);

    EXPECT_TRUE(core_set_source_volume("camera", 0.5f));
    EXPECT_FLOAT_EQ(core_get_source_volume("camera"), 0.5f);
    // A volume above 1 is accepted and limited to 1.0, not refused.
    EXPECT_TRUE(core_set_source_volume("camera", 1.7f));
    EXPECT_FLOAT_EQ(core_get_source_volume("camera"), 1.0f);
    EXPECT_FALSE(core_set_source_volume("nothing", 0.5f));
    // An unknown source reads as 0, the same as a silent one. The setter's false is what tells the
    // two apart.
    EXPECT_FLOAT_EQ(core_get_source_volume("nothing"), 0.0f);
}

TEST_F(VxMediaScene, FiltersAreAddedWithSettingsAndRemoved)
{
    ASSERT_EQ(createColor("camera", 320, 240), 0);
    EXPECT_FALSE(core_filter_enabled("camera", "crop_filter"));
    EXPECT_TRUE(core_source_filter_add("camera", "crop_filter", "{\"left\":10}"));
    EXPECT_TRUE(core_filter_enabled("camera", "crop_filter"));
    EXPECT_FALSE(core_source_filter_add("camera", "no_such_filter", "{}"));
    EXPECT_FALSE(core_filter_enabled("camera", "no_such_filter"));
    // Settings that do not parse make the whole call fail, even though the source exists.
    EXPECT_FALSE(core_source_filter_add("camera", "gain_filter", "{not json"));
    EXPECT_FALSE(core_source_filter_add("nothing", "crop_filter", "{}"));
    EXPECT_TRUE(core_source_filter_remove("camera", "crop_filter"));
    EXPECT_FALSE(core_filter_enabled("camera", "crop_filter"));
    EXPECT_FALSE(core_source_filter_remove("camera", "crop_filter"));
}

// Filters change right after what shows changes (a source put into the scene, shown, hidden),
// again and again: libobs walks a source's filter list at the video tick that changes whether
// it shows, and the list must not change under it then (a crash of the video thread).
TEST_F(VxMediaScene, FiltersChangeSafelyRightAfterASourceIsShownOrHidden)
{
    const char* filters[] = {"crop_filter", "color_filter_v2", "sharpness_filter_v2"};
    // 12 rounds of 6 flips with 3 filters make 216 additions and as many removals. There is no
    // pause between a visibility call and the filter change after it, so many of them can fall
    // close to a video tick.
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_EQ(createColor("camera", 320, 240), 0);
        for (int flip = 0; flip < 6; ++flip) {
            for (const char* filter : filters) {
                // Even flips add the filters while the camera is hidden and remove them while it
                // is shown; odd flips do the reverse. Both kinds of change are thus tried in both
                // states.
                ASSERT_TRUE(core_set_source_visible("camera", flip % 2 == 1));
                ASSERT_TRUE(core_source_filter_add("camera", filter, "{}")) << filter;
            }
            for (const char* filter : filters) {
                ASSERT_TRUE(core_set_source_visible("camera", flip % 2 == 0));
                ASSERT_TRUE(core_source_filter_remove("camera", filter)) << filter;
            }
        }
        // Ends the round without the source, so the next one again covers filters added right
        // after a source enters the scene.
        ASSERT_TRUE(core_source_remove("camera"));
    }
}

TEST_F(VxMediaScene, CameraSettingsUseTheCallersKeys)
{
    // The camera list comes from a V4L2 input's own properties, with or without a camera source.
    const bool noDevices = !std::filesystem::exists("/dev/video0");
    // With a real camera the list depends on the machine, so null is expected just where
    // /dev/video0 is absent.
    if (noDevices) {
        EXPECT_EQ(core_dshow_input_get_camera(), nullptr);
    }
    ASSERT_EQ(core_create_new_source("dshow_input", "camera", 1), 0);
    if (noDevices) {
        EXPECT_EQ(core_dshow_input_get_camera(), nullptr);
    }
    Json::Value scene = parse(core_get_source_from_scene("obs_normal"));
    // The scene reports the type name the caller asked for, not that of the V4L2 source behind it.
    EXPECT_EQ(scene["sources_list"][0]["id"].asString(), "dshow_input");
    ASSERT_TRUE(core_set_source_settings(
        "camera", "{\"video_device_id\":\"/dev/video7\",\"res_type\":1,\"resolution\":\"640x480\"}",
        ""));
    Json::Value s = parse(core_get_source_settings("camera"));
    EXPECT_EQ(s["video_device_id"].asString(), "/dev/video7");
    EXPECT_EQ(s["res_type"].asInt(), 1);
    EXPECT_EQ(s["resolution"].asString(), "640x480");
    // The V4L2 source's own key for the device must not show through; callers get back the keys
    // they sent.
    EXPECT_FALSE(s.isMember("device_id"));
    // Settings are merged, not replaced: just res_type is sent here, and the device chosen before
    // has to survive.
    ASSERT_TRUE(core_set_source_settings("camera", "{\"res_type\":0}", ""));
    s = parse(core_get_source_settings("camera"));
    EXPECT_EQ(s["res_type"].asInt(), 0);
    EXPECT_EQ(s["video_device_id"].asString(), "/dev/video7");
    // No camera here: the resolution list is an empty object, never null.
    EXPECT_STREQ(core_dshow_input_get_camera_resolution("camera"), "{}");
    EXPECT_STREQ(core_dshow_input_get_camera_resolution("nothing"), "{}");
    EXPECT_FALSE(core_obs_button_clicked("camera", "video_config", ""));
}

TEST_F(VxMediaScene, DeviceListsAreNeverNull)
{
    // Both calls are made before the loop's first pass, so the text of the first has to stay valid
    // through the second.
    for (const char* text : {core_wasapi_input_capture_get_input_devices(),
                             core_wasapi_output_capture_get_output_devices()}) {
        ASSERT_NE(text, nullptr);
        EXPECT_TRUE(parse(text).isObject());
    }
    EXPECT_EQ(core_create_new_source("wasapi_output_capture", "audio_output_capture", 1), 0);
    EXPECT_TRUE(core_set_source_volume("audio_output_capture", 0.25f));
}

TEST_F(VxMediaScene, BadArgumentsGiveFalseNullOrErrors)
{
    // A null type, a null name and an empty name all give -1, apart from -2 for a taken name and
    // -3 for an unknown type.
    EXPECT_EQ(core_create_new_source(nullptr, "a", 1), -1);
    EXPECT_EQ(core_create_new_source("color_source", nullptr, 1), -1);
    EXPECT_EQ(core_create_new_source("color_source", "", 1), -1);
    EXPECT_FALSE(core_source_exist(nullptr));
    EXPECT_FALSE(core_source_remove(nullptr));
    // The scene's own name is not accepted as a source to remove.
    EXPECT_FALSE(core_source_remove("obs_normal"));
    EXPECT_EQ(core_get_source_settings("nothing"), nullptr);
    EXPECT_EQ(core_get_source_settings(nullptr), nullptr);
    ASSERT_EQ(createColor("c", 10, 10), 0);
    EXPECT_FALSE(core_set_source_settings("c", "[1,2", ""));
    EXPECT_FALSE(core_set_source_settings("c", nullptr, ""));
    EXPECT_FALSE(core_set_source_settings("nothing", "{}", ""));
    // This call and the next two return nothing, so the check is that they come back from an
    // unknown or null name without a crash.
    core_sceneitem_set_info("nothing", 3);
    core_set_source_size(nullptr, 1, 1);
    core_set_source_crop("nothing", 1, 1, 1, 1);
    // 7 is a marker: for an unknown source the outputs must be left as they were.
    float v = 7;
    core_get_source_region("nothing", &v, &v, &v, &v);
    EXPECT_FLOAT_EQ(v, 7.0f);
    EXPECT_FALSE(core_get_source_scale("nothing", &v, &v));
    // A zero scale is refused although the source exists.
    EXPECT_FALSE(core_set_source_scale("c", 0.0f, 1.0f));
    EXPECT_FALSE(core_filter_enabled(nullptr, nullptr));
    EXPECT_FALSE(core_start_stream(nullptr));
    EXPECT_FALSE(core_stop_stream());
    bool on = true;
    EXPECT_FALSE(core_aero_enable(&on));
    EXPECT_FALSE(core_set_aero_on(true));
    EXPECT_NE(core_set_video(0, 720, 30), 0);
    EXPECT_NE(core_set_video_rate(-5), 0);
}

TEST_F(VxMediaScene, VideoSizeChangeRefitsTheScene)
{
    ASSERT_EQ(createColor("camera", 1280, 720), 0);
    core_sceneitem_set_info("camera", VXMEDIA_LAYOUT_FIT);
    // The layout is not set again after this call, so the core itself has to refit the item. The
    // 1280x720 camera shrinks by 0.75 to 960x540.
    ASSERT_EQ(core_set_video(960, 540, 15), 0);
    int w = 0, h = 0;
    core_get_video_width_heigth(&w, &h);
    EXPECT_EQ(w, 960);
    EXPECT_EQ(h, 540);
    int x, y, rw = 0, rh = 0;
    core_get_preview_render_region(&x, &y, &rw, &rh);
    EXPECT_EQ(rw, 960);
    SourceRegion r = region("camera");
    EXPECT_FLOAT_EQ(r.w, 960.0f);
    EXPECT_FLOAT_EQ(r.h, 540.0f);
    EXPECT_EQ(core_set_video_rate(900), 0);
}

TEST_F(VxMediaScene, EncoderListStartsWithX264AndTheChoiceSticks)
{
    Json::Value e = parse(get_stream_output_video_encoder());
    ASSERT_TRUE(e["encoder_list"].isArray());
    ASSERT_GE(e["encoder_list"].size(), 1u);
    EXPECT_EQ(e["encoder_list"][0].asString(), "obs_x264");
    EXPECT_EQ(e["select_encoder"].asString(), "obs_x264");
    EXPECT_FALSE(set_stream_output_video_encoder("no_such_encoder"));
    EXPECT_FALSE(set_stream_output_video_encoder("ffmpeg_aac")); // audio
    EXPECT_TRUE(set_stream_output_video_encoder("obs_x264"));
}

namespace {

std::vector<std::string> offeredEncoders()
{
    std::vector<std::string> ids;
    // The parsed value is kept in a local. A range-for directly over a member of the temporary
    // would walk memory already freed, before C++23.
    const Json::Value list = parse(get_stream_output_video_encoder());
    for (const auto& id : list["encoder_list"])
        ids.push_back(id.asString());
    return ids;
}

// Asks for the list again on each call, so an encoder registered a moment ago is taken into
// account.
bool offered(const std::string& id)
{
    const auto ids = offeredEncoders();
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Video encoders libobs knows whose pictures are not H.264 (Debian's has AV1 ones).
std::vector<std::string> otherCodecEncoders()
{
    // libobs sets this to each type's id in turn and returns false past the last one. Audio
    // encoders are skipped, as their codec is not H.264 either and would swamp the result.
    std::vector<std::string> ids;
    const char* id;
    for (size_t i = 0; obs_enum_encoder_types(i, &id); ++i)
        if (obs_get_encoder_type(id) == OBS_ENCODER_VIDEO &&
            strcmp(obs_get_encoder_codec(id), "h264") != 0)
            ids.push_back(id);
    return ids;
}

} // namespace

// RTMP to the ingest carries H.264 only: encoders of other codecs are neither offered nor taken,
// whatever libobs knows; H.264 ones besides x264 (hardware ones where present) are.
TEST_F(VxMediaScene, EncoderListHoldsOnlyWhatTheStreamCarries)
{
    // Registered after the core has started, so the list must be built when asked for and not once
    // at the start.
    TestEncoder::registerType("vxtest_h264", "h264", true);
    TestEncoder::registerType("vxtest_av1", "av1", true);
    TestEncoder::registerType("vxtest_hevc", "hevc", true);
    const auto ids = offeredEncoders();
    ASSERT_FALSE(ids.empty());
    EXPECT_EQ(ids[0], "obs_x264");
    EXPECT_TRUE(offered("vxtest_h264"));
    for (const auto& id : ids)
        EXPECT_STREQ(obs_get_encoder_codec(id.c_str()), "h264") << id;
    const auto others = otherCodecEncoders();
    // At least the AV1 and HEVC test encoders just registered, so the loop below has work on any
    // machine.
    EXPECT_GE(others.size(), 2u);
    for (const auto& id : others) {
        EXPECT_FALSE(offered(id)) << id;
        EXPECT_FALSE(set_stream_output_video_encoder(id.c_str())) << id;
    }
    // The refused choices above must leave the earlier selection in place.
    EXPECT_EQ(parse(get_stream_output_video_encoder())["select_encoder"].asString(), "obs_x264");
    EXPECT_TRUE(set_stream_output_video_encoder("vxtest_h264"));
    EXPECT_EQ(parse(get_stream_output_video_encoder())["select_encoder"].asString(), "vxtest_h264");
}

// A saved encoder the stream cannot carry (another codec, an audio encoder, one this machine
// lacks) gives way to x264 at start, and the media log says so.
TEST_F(VxMediaScene, SavedEncoderTheStreamCannotCarryFallsBackToX264)
{
    std::vector<std::string> saved{"no_such_encoder", "ffmpeg_aac"};
    // Collected before the loop, because each init inside it restarts libobs.
    for (const auto& id : otherCodecEncoders())
        saved.push_back(id);
    for (const auto& id : saved) {
        SCOPED_TRACE(id);
        std::string basic = basicJson(1280, 720, 25, 1800);
        // 8 is the length of obs_x264. The configuration text has to contain that name, or find
        // gives npos and replace throws.
        basic.replace(basic.find("obs_x264"), 8, id);
        writeFile(media.config + "/basic.json", basic);
        ASSERT_EQ(media.init(), 1);
        EXPECT_EQ(parse(get_stream_output_video_encoder())["select_encoder"].asString(),
                  "obs_x264");
        // The message carries the id, so a line about another encoder cannot satisfy this check.
        EXPECT_NE(readFile(media.log).find("vxmedia: encoder " + id +
                                           " cannot feed the stream; using obs_x264"),
                  std::string::npos);
    }
}

// A save that cannot be written is reported, and the scene saved before stays whole.
TEST_F(VxMediaScene, SaveThatCannotBeWrittenIsReported)
{
    ASSERT_EQ(createColor("camera", 1280, 720), 0);
    ASSERT_TRUE(save_all());
    const std::string path = media.config + "/obs_normal.json";
    const std::string before = readFile(path);
    ASSERT_FALSE(before.empty());
    // The temporary file of the safe write cannot be made: a folder holds its name.
    ASSERT_EQ(::mkdir((path + ".tmp").c_str(), 0700), 0);
    // Changes the scene after the good save, so a write that slipped through would alter the file.
    ASSERT_EQ(core_create_new_source("watermark", "watermark", 1), 0);
    EXPECT_FALSE(save_all());
    EXPECT_EQ(readFile(path), before);
    ASSERT_EQ(::rmdir((path + ".tmp").c_str()), 0);
    EXPECT_TRUE(save_all());
    // With the folder gone the same save works. The different content shows that the watermark had
    // not reached the file before.
    EXPECT_NE(readFile(path), before);
}

TEST_F(VxMediaScene, SavedSceneIsRestoredByTheNextStart)
{
    ASSERT_EQ(core_create_new_source("watermark", "watermark", 1), 0);
    ASSERT_EQ(createColor("camera", 1280, 720), 0);
    // The size, place, order, visibility and volume set from here on differ from what a new source
    // gets, so defaults cannot pass for restored values.
    core_set_source_size("watermark", 100, 40);
    core_set_source_pos("watermark", 1130, 0);
    core_set_source_order("watermark", 2);
    core_set_source_visible("camera", false);
    core_set_source_volume("camera", 0.3f);
    ASSERT_TRUE(core_source_filter_add("camera", "crop_filter", "{}"));
    ASSERT_TRUE(save_all());

    // Uses the same configuration folder, where save_all left obs_normal.json.
    ASSERT_EQ(media.init(), 1); // restarts libobs
    Json::Value scene = parse(core_get_source_from_scene("obs_normal"));
    ASSERT_EQ(scene["sources_list"].size(), 3u); // and puts the microphone back on top
    EXPECT_EQ(scene["sources_list"][0]["name"].asString(), "camera");
    EXPECT_EQ(scene["sources_list"][1]["id"].asString(), "watermark");
    EXPECT_EQ(scene["sources_list"][2]["name"].asString(), "audio_input_capture");
    SourceRegion r = region("watermark");
    EXPECT_FLOAT_EQ(r.x, 1130.0f);
    EXPECT_FLOAT_EQ(r.w, 100.0f);
    EXPECT_FALSE(core_source_visible("camera"));
    EXPECT_FLOAT_EQ(core_get_source_volume("camera"), 0.3f);
    EXPECT_TRUE(core_filter_enabled("camera", "crop_filter"));
    // The restored watermark is still ours: creating it again succeeds and keeps its place.
    EXPECT_EQ(core_create_new_source("watermark", "watermark", 1), 0);
    EXPECT_FLOAT_EQ(region("watermark").x, 1130.0f);
}

// Several threads drive the scene at once, as the interface, room-message and worker threads do.
TEST_F(VxMediaScene, CallsFromSeveralThreadsAtOnce)
{
    ASSERT_EQ(createColor("camera", 640, 360), 0);
    // Atomic because all four threads count into it.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &failures] {
            // Each thread has a source name of its own, so its create and remove must succeed
            // however the threads interleave.
            std::string own = "src" + std::to_string(t);
            for (int i = 0; i < 40; ++i) {
                if (core_create_new_source("color_source", own.c_str(), 1) != 0)
                    ++failures;
                core_set_source_pos(own.c_str(), i, t);
                core_set_source_volume("camera", 0.01f * float(i));
                // The camera is shared, so another thread may add or remove this filter in
                // between. The results are not counted; the calls just have to survive each other.
                core_source_filter_add("camera", "crop_filter", "{}");
                core_source_filter_remove("camera", "crop_filter");
                if (!core_get_source_from_scene("obs_normal"))
                    ++failures;
                core_sceneitem_set_info("camera", i % 2 ? 2 : 3);
                if (!core_source_remove(own.c_str()))
                    ++failures;
            }
        });
    }
    // Joining comes before the count is read, and before failures, which the threads hold by
    // reference, goes out of scope.
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
    // Every thread removed its own source in its last round, so just the camera is left.
    EXPECT_EQ(parse(core_get_source_from_scene("obs_normal"))["sources_list"].size(), 1u);
}

// On a software renderer a camera's pictures reach the scene already in RGB (converted on the CPU
// by vxmedia's own filter), yet every other filter on the camera still gets the camera's own
// picture, however late it was added.
TEST_F(VxMediaScene, OtherCameraFiltersSeeTheCamerasOwnPicture)
{
    TestCamera::registerType();
    ProbeFilter::registerType();
    ASSERT_EQ(core_create_new_source("test_camera", "camera", 1), 0);
    ASSERT_TRUE(core_source_filter_add("camera", "test_probe_filter", "{}"));
    // The field is static and may hold a format from earlier. It is cleared so that the loop waits
    // for a picture seen from now on.
    ProbeFilter::lastFormat = VIDEO_FORMAT_NONE;
    for (int i = 0; i < 500 && ProbeFilter::lastFormat == VIDEO_FORMAT_NONE; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Had the conversion to RGB run ahead of the probe, an RGB format would arrive here instead of
    // I420.
    EXPECT_EQ(ProbeFilter::lastFormat, VIDEO_FORMAT_I420);

    // llvmpipe is Mesa's software renderer, and its name in the log marks a machine that draws on
    // the CPU.
    const bool software = readFile(media.log).find("llvmpipe") != std::string::npos;
    // Both lookups return a new reference, which these holders release at the end of the body,
    // before the fixture's media goes away.
    OBSSourceAutoRelease camera = obs_get_source_by_name("camera");
    OBSSourceAutoRelease cpu = obs_source_get_filter_by_name(camera, "vx_cpu_rgb");
    // Checked both ways: the conversion filter must be there with software rendering and absent
    // with a real graphics card.
    EXPECT_EQ(cpu != nullptr, software);
}
