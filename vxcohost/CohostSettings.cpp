#include "CohostSettings.h"

#include <cstdlib>

#include <util/config-file.h>

std::string cohostSettingsPath()
{
    const char* path = getenv("VXLIVE_SETTINGS");
    return (path && path[0]) ? path : "settings.ini";
}

std::string readRtcAppId()
{
    config_t* config = nullptr;
    if (config_open(&config, cohostSettingsPath().c_str(), CONFIG_OPEN_EXISTING) !=
        CONFIG_SUCCESS) {
        return {};
    }
    const char* value = config_get_string(config, "General", "rtcAppId");
    std::string appId = value ? value : "";
    config_close(config);
    return appId;
}
