// Settings the plug-in reads from the program's settings.ini (libobs's config reader; this
// module does not use Qt).
#pragma once

#include <string>

// The settings file: $VXLIVE_SETTINGS, else "settings.ini" in the working folder.
std::string cohostSettingsPath();

// [General] rtcAppId; empty when the file or the key is missing.
std::string readRtcAppId();
