// Per-test settings.ini for the co-host plug-in (read by libobs's config reader).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

inline const char* kTestRtcAppId = "0123456789abcdef0123456789abcdef";

// Writes dir/settings.ini with [General] rtcAppId=appId and points VXLIVE_SETTINGS at it.
inline std::string writeCohostSettings(const std::string& dir, const std::string& appId)
{
    std::string path = dir + "/settings.ini";
    if (FILE* file = fopen(path.c_str(), "w")) {
        fprintf(file, "[General]\nrtcAppId=%s\n", appId.c_str());
        fclose(file);
    }
    setenv("VXLIVE_SETTINGS", path.c_str(), 1);
    return path;
}
