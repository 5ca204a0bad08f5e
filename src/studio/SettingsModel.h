#pragma once

#include "ObsCoreWrapper.h"

#include <json/json.h>

#include <string>
#include <vector>

// The settings window's logic apart from its widgets: what its boxes list (from basic.json,
// vxmedia's encoders and the microphones), and applying and recording the host's choices.
class SettingsModel
{
public:
    struct Item
    {
        std::string text; // as shown
        std::string data; // the raw value
        std::string toolTip;
    };
    struct Box
    {
        std::vector<Item> items;
        int index = 0;
        bool indexValid = true; // false: the wanted index was out of range, 0 used instead
    };

    // "960x540", "15" and "900" are shown with the "推荐" mark.
    static bool isRecommended(const std::string& value);

    // video[key] → "list" and "select": texts ("%dx%d" of "w" and "h" for "resolution") and the
    // selected index. False (list and select untouched) when a member is missing; logged.
    static bool getListValue(const Json::Value& video, const std::string& key,
                             std::vector<std::string>& list, int* select);

    // A video box: the texts, the recommended ones marked, `select` chosen when in range.
    static Box videoBox(const std::vector<std::string>& list, int select);
    // The encoder box from vxmedia's {"encoder_list":[ids],"select_encoder":id}.
    static Box encoderBox(const std::string& encoderJson);
    // The microphone box: devices in name order, "default" marked; `usedId` selected when listed.
    // indexValid is false only for an empty list.
    static Box audioBox(const DeviceMap& devices, const std::string& usedId);

    // The host's choice on the video page, as the boxes hold it.
    struct VideoChoice
    {
        std::string resolution; // "1280x720"
        std::string fps;
        std::string bitrate; // kbit/s
        std::string encoder; // encoder id
        int resolutionIndex = 0;
        int fpsIndex = 0;
        int bitrateIndex = 0;
    };
    // Applies the video choice through vxmedia and records in root what vxmedia accepted: a size,
    // frame rate or bit rate it refuses keeps the old "select".
    static void saveVideoSetting(Json::Value& root, const VideoChoice& choice);
    // Switches the microphone and records its id in root's "audioDevice".
    static void saveAudioSetting(Json::Value& root, const std::string& inputDeviceId);

    // Whether the co-host sound is muted: its source plays at 0 or, outside a co-host (the source
    // exists only during one), the co-host volume saved for the next one is 0.
    static bool coHostSoundMuted();
};
