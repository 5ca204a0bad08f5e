// vxmedia loads the co-host plug-in built into the run folder's plugins/ and routes the co-host
// filter and sources to it.
#include <gtest/gtest.h>

#include "MediaFixture.h"

#include <obs.h>

#include <set>

using namespace vxtest;

TEST(VxMediaPlugin, LoadsTheCoHostPluginFromThePluginFolder)
{
    const std::string plugins = env("VX_RUN_DIR") + "/plugins";
    if (!std::filesystem::exists(plugins + "/vxcohost.so"))
        GTEST_SKIP() << "no co-host plug-in built";
    MediaEnv media;
    media.plugins = plugins;
    ASSERT_EQ(media.init(), 1);
    EXPECT_NE(readFile(media.log).find("vxcohost.so"), std::string::npos);
    ASSERT_EQ(core_create_new_source("color_source", "camera", 1), 0);
    // The plug-in's sources need its filter on the camera first.
    EXPECT_NE(core_create_new_source("agora_video", "agora_video", 1), 0);
    ASSERT_TRUE(core_source_filter_add("camera", "agora_filter",
                                       "{\"channelId\":\"1-2\",\"ownUserId\":\"1\"}"));
    EXPECT_TRUE(core_filter_enabled("camera", "agora_filter"));
    EXPECT_EQ(core_create_new_source("agora_video", "agora_video", 1), 0);
    EXPECT_EQ(core_create_new_source("local_agora_video", "local_agora_video", 1), 0);
    EXPECT_TRUE(core_source_remove("agora_video"));
    EXPECT_TRUE(core_source_remove("local_agora_video"));
    EXPECT_TRUE(core_source_filter_remove("camera", "agora_filter"));
}

// vxmedia loads the stock modules it uses and its own plug-in folder's, nothing else: none that
// calls out of the machine by itself (rtmp-services fetches a list of providers at every start),
// and none that the media log would then name.
TEST(VxMediaPlugin, LoadsOnlyTheModulesItUses)
{
    const std::string plugins = env("VX_RUN_DIR") + "/plugins";
    if (!std::filesystem::exists(plugins + "/vxcohost.so"))
        GTEST_SKIP() << "no co-host plug-in built";
    MediaEnv media;
    media.plugins = plugins;
    ASSERT_EQ(media.init(), 1);

    const std::set<std::string> expected{"image-source", "obs-ffmpeg", "obs-x264",
                                         "obs-outputs",  "linux-v4l2", "linux-pulseaudio",
                                         "obs-filters",  "vxcohost"};
    std::set<std::string> loaded;
    obs_enum_modules(
        [](void* param, obs_module_t* module) {
            std::string name = std::filesystem::path(obs_get_module_file_name(module)).stem();
            static_cast<std::set<std::string>*>(param)->insert(name);
        },
        &loaded);
    EXPECT_EQ(loaded, expected);

    const std::string log = readFile(media.log);
    size_t others = 0;
    for (const auto& e : std::filesystem::directory_iterator(VXMEDIA_OBS_PLUGIN_DIR)) {
        const std::string name = e.path().stem();
        if (e.path().extension() != ".so" || expected.count(name))
            continue;
        ++others;
        EXPECT_EQ(log.find(name), std::string::npos) << name << " in the media log:\n" << log;
    }
    EXPECT_GT(others, 0u) << "no other module to leave out in " << VXMEDIA_OBS_PLUGIN_DIR;
}
