// Camera stand-in for machines without a camera (CI, servers, the local development road): when
// the settings file names a video in "cameraStandIn", the camera kind is played from that file,
// looping, by libobs's media source instead of a V4L2 device. Without the setting nothing changes.
#include "vxmedia_internal.h"

#include <util/config-file.h>
#include <util/platform.h>

#include <cstdlib>
#include <mutex>

namespace vxm {

namespace {
std::string readStandIn()
{
    // The same settings file as the rest of the program: $VXLIVE_SETTINGS, else settings.ini in
    // the working folder.
    const char* env = getenv("VXLIVE_SETTINGS");
    const std::string path = env && *env ? env : "settings.ini";
    config_t* config = nullptr;
    if (config_open(&config, path.c_str(), CONFIG_OPEN_EXISTING) != CONFIG_SUCCESS)
        return {};
    const char* value = config_get_string(config, "General", "cameraStandIn");
    std::string file = value ? value : "";
    config_close(config);
    if (!file.empty() && !os_file_exists(file.c_str())) {
        blog(LOG_WARNING, "vxmedia: camera stand-in %s does not exist; using the camera",
             file.c_str());
        file.clear();
    }
    return file;
}
} // namespace

const std::string& cameraStandInFile()
{
    static std::once_flag once;
    static std::string file;
    std::call_once(once, [] {
        file = readStandIn();
        if (!file.empty())
            blog(LOG_INFO, "vxmedia: camera stand-in: looping %s", file.c_str());
    });
    return file;
}

void standInSettings(obs_data_t* settings)
{
    obs_data_set_bool(settings, "is_local_file", true);
    obs_data_set_string(settings, "local_file", cameraStandInFile().c_str());
    obs_data_set_bool(settings, "looping", true);
    obs_data_set_bool(settings, "hw_decode", false);
    obs_data_set_bool(settings, "restart_on_activate", false);
    obs_data_set_bool(settings, "close_when_inactive", false);
}

} // namespace vxm
