// Settings the plug-in reads from the program's settings.ini (libobs's config reader; this
// module does not use Qt).
#pragma once

#include <string>

// The settings file: $VXLIVE_SETTINGS, else "settings.ini" in the working folder.
std::string cohostSettingsPath();

// [General] rtcAppId; empty when the file or the key is missing.
std::string readRtcAppId();

// The engine's settings: [General] rtcAppId, rtcServerUrl and rtcServerSecret (each empty when
// missing), read in one pass.
struct RtcSettings
{
    std::string appId;
    std::string serverUrl;
    std::string serverSecret;
};
RtcSettings readRtcSettings();
