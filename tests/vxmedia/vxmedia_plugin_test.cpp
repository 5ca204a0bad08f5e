// vxmedia loads the co-host plug-in built into the run folder's plugins/ and routes the co-host
// filter and sources to it.
#include <gtest/gtest.h>

#include "MediaFixture.h"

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
