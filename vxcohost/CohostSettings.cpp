/*
 * Reads the co-host settings from an INI file, opening and closing it on each call, so an edit
 * takes effect at the next read.
 */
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
    return readRtcSettings().appId;
}

RtcSettings readRtcSettings()
{
    RtcSettings settings;
    config_t* config = nullptr;
    // CONFIG_OPEN_EXISTING makes a missing file an error instead of creating it.
    if (config_open(&config, cohostSettingsPath().c_str(), CONFIG_OPEN_EXISTING) !=
        CONFIG_SUCCESS) {
        return settings;
    }
    auto read = [config](const char* key) {
        // The text belongs to config, so it is copied before config_close.
        const char* value = config_get_string(config, "General", key);
        return std::string(value ? value : "");
    };
    settings.appId = read("rtcAppId");
    settings.serverUrl = read("rtcServerUrl");
    settings.serverSecret = read("rtcServerSecret");
    config_close(config);
    return settings;
}
