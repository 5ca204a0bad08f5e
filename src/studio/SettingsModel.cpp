/*
 * Turns configuration JSON and the media core's answers into plain box contents, and carries the
 * chosen values back. On the way in, getListValue takes texts and an index out of the JSON, and
 * videoBox, encoderBox and audioBox turn such data into items with a selected index. On the way
 * out, saveVideoSetting and saveAudioSetting call the media core first and then write into the
 * caller's JSON tree, which the caller has to store itself. Apart from one constant list, nothing
 * is kept between calls.
 */
#include "SettingsModel.h"

#include "BleLog.h"
#include "JsonHelper.h"

#include <vxmedia.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace {

const std::vector<std::string>& recommendedValues()
{
    // Built once, on the first call. Matching is by text alone, whatever the kind of setting, so
    // "15" is marked in any box that lists it.
    static const std::vector<std::string> values{"960x540", "15", "900"};
    return values;
}

std::string marked(const std::string& text, const char* mark)
{
    return text + "(" + mark + ")";
}

// root[key] as an object, replacing whatever else was there: a hand-edited file holding another
// kind of value must not stop the saving.
Json::Value& objectMember(Json::Value& root, const char* key)
{
    // Looking up an absent key in a non-const jsoncpp object adds it as null, so a missing member
    // and one of the wrong kind both reach the replacement below. root itself must be an object or
    // null.
    Json::Value& v = root[key];
    if (!v.isObject())
        v = Json::Value(Json::objectValue);
    return v;
}

// Walks obs_normal, Video, key and creates the levels that are missing, so the result can be
// assigned to directly. The reference points into root and lasts only as long as that branch is
// not replaced.
Json::Value& videoMember(Json::Value& root, const char* key)
{
    if (!root.isObject())
        root = Json::Value(Json::objectValue);
    return objectMember(objectMember(objectMember(root, "obs_normal"), "Video"), key);
}

// A decimal integer as the whole text; 0 otherwise.
int decimal(const std::string& text)
{
    if (text.empty())
        return 0;
    char* end = nullptr;
    // strtol stops at the first character it cannot use: "30" leaves end at the terminator and
    // gives 30, "30fps" leaves it at 'f' and gives 0. long can be wider than int, hence the range
    // test.
    const long value = strtol(text.c_str(), &end, 10);
    return *end == '\0' && value >= INT_MIN && value <= INT_MAX ? static_cast<int>(value) : 0;
}

} // namespace

bool SettingsModel::isRecommended(const std::string& value)
{
    const auto& values = recommendedValues();
    return std::find(values.begin(), values.end(), value) != values.end();
}

bool SettingsModel::getListValue(const Json::Value& video, const std::string& key,
                                 std::vector<std::string>& list, int* select)
{
    // Tested from the outside in, because isMember may only be asked of an object. The tree is
    // const here, so these lookups add nothing to it.
    if (!video.isObject() || !video.isMember(key) || !video[key].isObject() ||
        !video[key].isMember("list") || !video[key].isMember("select")) {
        LOG_ERROR("basic.json error,key=%s", key.c_str());
        return false;
    }
    const Json::Value& entry = video[key];
    if (key == "resolution") {
        std::vector<Json::Value> sizes;
        JsonHelper::getObjectArray(entry["list"], sizes);
        for (const auto& size : sizes) {
            // Reset for each size, so no number carries over from the previous entry.
            // {"w":960,"h":540} becomes "960x540", the form isRecommended compares with. Texts are
            // appended, so the caller passes an empty list.
            int w = 0, h = 0;
            JsonHelper::getInt(size, "w", w);
            JsonHelper::getInt(size, "h", h);
            list.push_back(std::to_string(w) + "x" + std::to_string(h));
        }
    } else {
        JsonHelper::getStringArray(entry["list"], list);
    }
    JsonHelper::getInt(entry, "select", *select);
    return true;
}

SettingsModel::Box SettingsModel::videoBox(const std::vector<std::string>& list, int select)
{
    // Only the shown text gets the mark; data keeps the raw value, which goes back through
    // VideoChoice when saving.
    Box box;
    for (const auto& text : list)
        box.items.push_back({isRecommended(text) ? marked(text, "推荐") : text, text, ""});
    // A negative index is as much out of range as one past the end.
    box.indexValid = select >= 0 && select < static_cast<int>(box.items.size());
    // With three items, a select of 3 or -1 gives index 0 and indexValid false. An empty list is
    // invalid for any select.
    box.index = box.indexValid ? select : 0;
    return box;
}

SettingsModel::Box SettingsModel::encoderBox(const std::string& encoderJson)
{
    Json::Value root;
    JsonHelper::parse(encoderJson, root);
    std::vector<std::string> ids;
    std::string current;
    // Anything but an object leaves ids empty, and the box comes back without items.
    if (root.isObject()) {
        JsonHelper::getStringArray(root["encoder_list"], ids);
        JsonHelper::getString(root, "select_encoder", current);
    }
    Box box;
    for (int i = 0; i < static_cast<int>(ids.size()); ++i) {
        const std::string& id = ids[i];
        // If no id matches, index keeps its initial 0, the first encoder. Ids without a friendlier
        // name below are shown as they are.
        if (id == current)
            box.index = i;
        std::string text = id;
        if (id == "obs_x264")
            text = "CPU 软件(x264)";
        else if (id == "obs_qsv11")
            text = "GPU 硬件(QSV)";
        box.items.push_back({text, id, ""});
    }
    return box;
}

SettingsModel::Box SettingsModel::audioBox(const DeviceMap& devices, const std::string& usedId)
{
    Box box;
    for (const auto& device : devices) {
        std::string lower = device.first;
        // The unsigned char parameter matters: device names can hold non-ASCII bytes, and tolower
        // is undefined for negative values.
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        const std::string text =
            lower == "default" ? marked(device.first, "默认设备") : device.first;
        // Taken before the item is added, so the current size is the position this device is about
        // to get.
        if (device.second == usedId)
            box.index = static_cast<int>(box.items.size());
        box.items.push_back({text, device.second, device.first});
    }
    box.indexValid = !box.items.empty();
    return box;
}

void SettingsModel::saveVideoSetting(Json::Value& root, const VideoChoice& choice)
{
    int width = 0, height = 0;
    // "1280x720" gives 1280 and 720. Text that does not match leaves the zeros, which are passed
    // on to core_set_video.
    sscanf(choice.resolution.c_str(), "%dx%d", &width, &height);
    const int fps = decimal(choice.fps);
    int ret = core_set_video(width, height, fps);
    // These two run after the size call whatever it returned; the result is only looked at
    // afterwards.
    core_sceneitem_set_info("camera", 3);
    setWaterMarkPos();
    if (ret != 0) {
        LOG_ERROR("core_set_video error,width=%d,height=%d,fps=%d,ret=%d", width, height, fps, ret);
    } else {
        // Size and frame rate go through one call, so both indexes are recorded or neither is.
        videoMember(root, "fps")["select"] = choice.fpsIndex;
        videoMember(root, "resolution")["select"] = choice.resolutionIndex;
    }

    // Judged on its own: a refused size does not keep an accepted bit rate from being recorded.
    ret = core_set_video_rate(decimal(choice.bitrate));
    if (ret != 0)
        LOG_ERROR("core_set_video_rate error,ret=%d", ret);
    else
        videoMember(root, "VBitrate")["select"] = choice.bitrateIndex;

    set_stream_output_video_encoder(choice.encoder.c_str());
    // If both calls above were refused, videoMember has not run and root may still be something
    // other than an object.
    if (!root.isObject())
        root = Json::Value(Json::objectValue);
    root["StreamEncoder"] = choice.encoder;
}

void SettingsModel::saveAudioSetting(Json::Value& root, const std::string& inputDeviceId)
{
    if (!setAudioCaptureDevice("audio_input_capture", inputDeviceId))
        LOG_ERROR("coreSetInputAudioDeviceId error,ret=%d", 0);
    if (!root.isObject())
        root = Json::Value(Json::objectValue);
    // A new object replaces the old "audioDevice" whole, so other members it held are dropped.
    Json::Value device(Json::objectValue);
    device["inputDeviceId"] = inputDeviceId;
    root["audioDevice"] = device;
}

bool SettingsModel::coHostSoundMuted()
{
    if (core_source_exist("audio_output_capture"))
        return core_get_source_volume("audio_output_capture") == 0.0f;
    return getOutputVolume() == 0;
}
