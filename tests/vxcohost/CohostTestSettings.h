// Per-test settings.ini for the co-host plug-in (read by libobs's config reader).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

inline const char* kTestRtcAppId = "0123456789abcdef0123456789abcdef";

// Writes dir/settings.ini with [General] rtcAppId=appId (and rtcServerUrl, rtcServerSecret when
// given) and points VXLIVE_SETTINGS at it.
inline std::string writeCohostSettings(const std::string& dir, const std::string& appId,
                                       const std::string& serverUrl = "",
                                       const std::string& serverSecret = "")
{
    std::string path = dir + "/settings.ini";
    if (FILE* file = fopen(path.c_str(), "w")) {
        fprintf(file, "[General]\nrtcAppId=%s\n", appId.c_str());
        if (!serverUrl.empty()) {
            fprintf(file, "rtcServerUrl=%s\n", serverUrl.c_str());
        }
        if (!serverSecret.empty()) {
            fprintf(file, "rtcServerSecret=%s\n", serverSecret.c_str());
        }
        fclose(file);
    }
    setenv("VXLIVE_SETTINGS", path.c_str(), 1);
    return path;
}
