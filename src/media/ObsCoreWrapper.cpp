/*
 * Sits between the program and the vxmedia core: source settings and device lists arrive as JSON
 * text, are parsed through JsonHelper and go back as compact JSON. Device functions look ids and
 * names up in maps built anew from the core on each call. Settings functions read or replace a
 * whole file under that file's own mutex. The co-host functions rearrange scene sources under
 * gLayoutMutex, with the camera's "agora_filter" marking that the layout is up; building the
 * layout also draws on both settings files to choose the output volume.
 */
#include "ObsCoreWrapper.h"

#include "BleLog.h"
#include "FileUtil.h"
#include "JsonHelper.h"
#include "PathManager.h"

#include <vxmedia.h>

#include <util/bmem.h>
#include <util/platform.h>

#include <QDebug>

#include <cstdlib>
#include <mutex>
#include <vector>

namespace {

// One lock per settings file: the interface thread and the room-message thread both read, change
// and write usercfg.json.
std::mutex gBasicConfigMutex;
std::mutex gUserConfigMutex;
// One co-host layout change at a time (interface, room-message and worker threads).
std::mutex gLayoutMutex;

const char* kScene = "obs_normal";

// Building a std::string from a null pointer is undefined, so null becomes an empty string here.
std::string text(const char* s)
{
    return s ? std::string(s) : std::string();
}

// Reads a settings file whole; false when there is no text. The caller holds the file's lock.
bool readConfigFile(const std::string& path, Json::Value& out)
{
    // The buffer belongs to the caller and comes from the library's allocator, so both exits
    // release it with bfree, which accepts null.
    char* raw = os_quick_read_utf8_file(path.c_str());
    if (!raw || !*raw) {
        bfree(raw);
        LOG_ERROR("filename=%s read file error", path.c_str());
        return false;
    }
    std::string content(raw);
    bfree(raw);
    // The parse result is not passed on: true means only that text was read, so a caller that
    // indexes out must check its type first.
    JsonHelper::parse(content, out);
    return true;
}

// Replaces a settings file whole with the compact text of root; a crash or power loss during the
// write leaves the old file or the new one, never a cut one. The caller holds the file's lock.
bool writeConfigFile(const std::string& path, const Json::Value& root)
{
    if (writeFileAtomically(path, JsonHelper::toString(root)))
        return true;
    LOG_ERROR("filename=%s write content error", path.c_str());
    return false;
}

// Only the file access runs under the lock; the lookup works on the local copy. A file without
// text gives an empty string, which getOutputVolume takes as "not configured".
std::string configValue(const std::string& path, std::mutex& mutex, const std::string& key)
{
    Json::Value root;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!readConfigFile(path, root))
            return std::string();
    }
    std::string value;
    JsonHelper::getString(root, key, value);
    return value;
}

// A null text is handed on as a JSON null value, so callers may pass a library result straight in.
void parseMap(const char* json, DeviceMap& out)
{
    Json::Value value;
    if (json)
        JsonHelper::parse(json, value);
    JsonHelper::getStringMap(value, out);
}

// The cast cuts the fraction off instead of rounding: 0.125 gives 12.
int volumePercent(float volume)
{
    return static_cast<int>(volume * 100.0f);
}

} // namespace

// When the core returns no settings, out keeps what it held, so callers here start from a fresh
// value and test it before indexing.
void getSourceSettings(const std::string& sourceName, Json::Value& out)
{
    const char* settings = core_get_source_settings(sourceName.c_str());
    qDebug() << "sourceSetting=" << settings;
    if (settings)
        JsonHelper::parse(settings, out);
}

// Reads the current settings, changes two keys and writes the whole object back, so the source's
// other settings go along unchanged.
void setSourceResolution(const std::string& sourceName, const std::string& resolution)
{
    Json::Value value;
    getSourceSettings(sourceName, value);
    // Indexing by key needs an object; settings that were absent or of another JSON type start
    // over as an empty one.
    if (!value.isObject())
        value = Json::Value(Json::objectValue);
    value["res_type"] = 1;
    value["resolution"] = resolution;
    core_set_source_settings(sourceName.c_str(), JsonHelper::toString(value).c_str(), "");
}

void getCameraResolutions(DeviceMap& out)
{
    parseMap(core_dshow_input_get_camera_resolution("camera"), out);
}

std::string getCameraDeviceId()
{
    const char* settings = core_get_source_settings("camera");
    if (!settings)
        return std::string();
    Json::Value value;
    JsonHelper::parse(settings, value);
    std::string id;
    JsonHelper::getString(value, "video_device_id", id);
    return id;
}

// Only the exact name "audio_input_capture" lists input devices; every other name lists the output
// devices.
void coreAudioCaptureDevice(const std::string& sourceName, DeviceMap& out)
{
    const char* devices = sourceName == "audio_input_capture"
                              ? core_wasapi_input_capture_get_input_devices()
                              : core_wasapi_output_capture_get_output_devices();
    std::string list = text(devices);
    LOG_INFO("sourceName=%s,strDevices=%s", sourceName.c_str(), list.c_str());
    parseMap(list.c_str(), out);
}

// Accepts only an id found in the device list fetched just now; an unknown id returns false before
// the source's settings are touched. Otherwise the result is the core's own answer to the write.
bool setAudioCaptureDevice(const std::string& sourceName, const std::string& deviceId)
{
    DeviceMap devices;
    coreAudioCaptureDevice(sourceName, devices);
    bool known = false;
    for (const auto& entry : devices)
        known = known || entry.second == deviceId;
    if (!known)
        return false;
    Json::Value value;
    getSourceSettings(sourceName, value);
    if (!value.isObject())
        value = Json::Value(Json::objectValue);
    value["device_id"] = deviceId;
    return core_set_source_settings(sourceName.c_str(), JsonHelper::toString(value).c_str(), "");
}

void getAudioDeviceId(const std::string& sourceName, std::string& out)
{
    Json::Value value;
    getSourceSettings(sourceName, value);
    JsonHelper::getString(value, "device_id", out);
}

// The map is keyed by name, so finding a name from an id takes a scan; if two names share an id,
// the first in name order wins. No match gives an empty string.
std::string getAudioDeviceName(const std::string& sourceName)
{
    DeviceMap devices;
    coreAudioCaptureDevice(sourceName, devices);
    std::string id;
    getAudioDeviceId(sourceName, id);
    for (const auto& entry : devices)
        if (entry.second == id)
            return entry.first;
    return std::string();
}

std::string getCameraName()
{
    const std::string id = getCameraDeviceId();
    // Without a selected id there is nothing to match, so the cameras are not enumerated.
    if (id.empty())
        return std::string();
    DeviceMap cameras;
    getCameraList(cameras);
    for (const auto& entry : cameras)
        if (entry.second == id)
            return entry.first;
    return std::string();
}

// False means that the core returned no text at all; a list that names no camera still returns
// true, so callers must look at the map too.
bool getCameraList(DeviceMap& out)
{
    const char* list = core_dshow_input_get_camera();
    LOG_INFO("dshow_input camera list=%s", list ? list : "(null)");
    if (!list) {
        LOG_ERROR("getCameraList empty");
        return false;
    }
    parseMap(list, out);
    return true;
}

bool hasCameraSource()
{
    const char* list = core_get_source_from_scene(kScene);
    if (!list)
        return false;
    qDebug() << "sourceList=" << list;
    Json::Value value;
    JsonHelper::parse(list, value);
    if (!value.isObject() || !value.isMember("sources_list"))
        return false;
    std::vector<Json::Value> sources;
    JsonHelper::getObjectArray(value["sources_list"], sources);
    for (const auto& source : sources)
        if (source["name"].isString() && source["name"].asString() == "camera")
            return true;
    return false;
}

// Places the watermark 50 units short of the render area's right edge. The size is set before the
// region is read back, since the position depends on the resulting width: render width 1152 and
// source width 100 give x = 1152 - 100 - 50 = 1002.
void setWaterMarkPos()
{
    core_set_source_size("watermark", 100, 40);
    int x = 0, y = 0, renderWidth = 0, renderHeight = 0;
    core_get_preview_render_region(&x, &y, &renderWidth, &renderHeight);
    float sourceX = 0, sourceY = 0, sourceWidth = 0, sourceHeight = 0;
    core_get_source_region("watermark", &sourceX, &sourceY, &sourceWidth, &sourceHeight);
    const float scale = core_get_preview_wnd_scale();
    LOG_INFO("source region,x=%d,y=%d,sourceWidth=%d,sourceHeight=%d", static_cast<int>(sourceX),
             static_cast<int>(sourceY), static_cast<int>(sourceWidth),
             static_cast<int>(sourceHeight));
    LOG_INFO("source renderWidth=%d, renderHeight=%d,scale=%f", renderWidth, renderHeight, scale);
    int posX = static_cast<int>(static_cast<float>(renderWidth) - sourceWidth - 50.0f);
    // A width of 0 gives nothing to align by, so a fixed position replaces the computed one.
    if (sourceWidth == 0.0f)
        posX = 550;
    if (!core_set_source_pos("watermark", posX, 0))
        LOG_ERROR("wartermark set source pos failed");
    if (!core_set_source_order("watermark", 2))
        LOG_ERROR("wartermark set source order failed");
}

bool getBasicConfigJson(Json::Value& out)
{
    std::lock_guard<std::mutex> lock(gBasicConfigMutex);
    return readConfigFile(PathManager::getBasicConfigPath(), out);
}

bool getUserConfigJson(Json::Value& out)
{
    std::lock_guard<std::mutex> lock(gUserConfigMutex);
    return readConfigFile(PathManager::getUserConfigPath(), out);
}

void saveUserConfigJson(const std::string& key, const std::string& value)
{
    const std::string path = PathManager::getUserConfigPath();
    // Held from the read to the write; otherwise two threads could start from the same text and
    // the later write would drop the other's key.
    std::lock_guard<std::mutex> lock(gUserConfigMutex);
    Json::Value root(Json::objectValue);
    // Calls the unlocked helper because std::mutex is not recursive and getUserConfigJson would
    // lock it again. If no text is read, root stays an empty object and the file is written with
    // this key alone.
    readConfigFile(path, root);
    // A file holding some other JSON than an object is replaced by an object, not indexed.
    if (!root.isObject())
        root = Json::Value(Json::objectValue);
    root[key] = value;
    writeConfigFile(path, root);
}

bool saveBasicConfigJson(const Json::Value& root)
{
    std::lock_guard<std::mutex> lock(gBasicConfigMutex);
    return writeConfigFile(PathManager::getBasicConfigPath(), root);
}

std::string getBasicConfigValue(const std::string& key)
{
    return configValue(PathManager::getBasicConfigPath(), gBasicConfigMutex, key);
}

std::string getUserConfigValue(const std::string& key)
{
    return configValue(PathManager::getUserConfigPath(), gUserConfigMutex, key);
}

// Converts percent to the core's scale, 45 becoming 0.45, without limiting it; the range is the
// caller's concern.
bool setObsSourceVolume(const std::string& sourceName, int percent)
{
    const float volume = static_cast<float>(percent / 100.0);
    const bool ok = core_set_source_volume(sourceName.c_str(), volume);
    if (ok)
        LOG_INFO("deviceId=%s,vol=%f setVolume", sourceName.c_str(), volume);
    else
        LOG_ERROR("audio device set volume failed,deviceId=%s,vol=%f", sourceName.c_str(), volume);
    return ok;
}

// Later sources override earlier ones: the measured volume, "outputVol", then "manualOutputVol"
// from the basic and finally the user settings. A measured 0.9 gives 90 and is replaced by 15;
// "outputVol" of "70" makes it 70, and a user value of "45" makes it 45. The limits come last, so
// they bind configured values too: above 60 becomes 60, below 0 becomes 5. The input volume is
// only logged.
int getOutputVolume()
{
    const int input = volumePercent(core_get_source_volume("audio_input_capture"));
    int volume = volumePercent(core_get_source_volume("audio_output_capture"));
    if (volume >= 80)
        volume = 15;
    std::string configured = getBasicConfigValue("outputVol");
    if (!configured.empty()) {
        volume = atoi(configured.c_str());
        LOG_INFO("outputAudioDevVol=%d", volume);
    }
    configured = getBasicConfigValue("manualOutputVol");
    if (!configured.empty()) {
        volume = atoi(configured.c_str());
        LOG_INFO("manual outputAudioDevVol=%d", volume);
    }
    configured = getUserConfigValue("manualOutputVol");
    if (!configured.empty()) {
        volume = atoi(configured.c_str());
        LOG_INFO("user manual outputAudioDevVol=%d", volume);
    }
    if (volume > 60)
        volume = 60;
    if (volume < 0)
        volume = 5;
    LOG_INFO("inputAudioDeviceVlo=%d,outputAudioDeviceVlo=%d", input, volume);
    return volume;
}

void addAgoraFilter(const std::string& channelId, const std::string& ownUserId)
{
    // getOutputVolume takes the settings locks while this one is held, so code holding a settings
    // lock must not wait for gLayoutMutex.
    std::lock_guard<std::mutex> lock(gLayoutMutex);
    LOG_INFO("addAgoraFilter");
    // The filter's presence means the layout is already up, so a repeated request changes nothing.
    if (core_filter_enabled("camera", "agora_filter")) {
        LOG_INFO("agorafilter exist");
        return;
    }
    // Sources left under these names are removed before new ones are created with them.
    for (const char* name : {"agora_video", "local_agora_video"})
        if (core_source_exist(name))
            core_source_remove(name);
    Json::Value settings(Json::objectValue);
    settings["channelId"] = channelId;
    settings["ownUserId"] = ownUserId;
    core_source_filter_add("camera", "agora_filter", JsonHelper::toString(settings).c_str());
    core_create_new_source("agora_video", "agora_video", 1);
    core_create_new_source("local_agora_video", "local_agora_video", 1);
    core_set_source_size("agora_video", 576, 512);
    core_set_source_size("local_agora_video", 576, 512);
    core_sceneitem_set_info("agora_video", 2);
    core_sceneitem_set_info("local_agora_video", 2);
    int x = 0, y = 0, width = 0, height = 0;
    core_get_preview_render_region(&x, &y, &width, &height);
    // The two pictures get mirrored offsets: a render width of 1152 gives 288 and -288.
    core_set_source_pos("agora_video", width / 4, 0);
    core_set_source_pos("local_agora_video", (-width) / 4, 0);
    // Moves the camera far out of view until setCameraCropPos gives it the same x as
    // "local_agora_video".
    core_set_source_pos("camera", -10000, 0);
    core_set_source_order("camera", 3);
    // The capture source must exist before its volume can be read and set; removeAgoraFilter takes
    // it away again.
    core_create_new_source("wasapi_output_capture", "audio_output_capture", 1);
    setObsSourceVolume("audio_output_capture", getOutputVolume());
}

// Undoes the layout without asking whether it is up. Position and crop return to zero because the
// camera would otherwise stay shifted and cut.
void removeAgoraFilter()
{
    std::lock_guard<std::mutex> lock(gLayoutMutex);
    core_source_filter_remove("camera", "agora_filter");
    core_source_remove("agora_video");
    core_source_remove("local_agora_video");
    core_set_source_pos("camera", 0, 0);
    core_set_source_crop("camera", 0, 0, 0, 0);
    core_source_remove("audio_output_capture");
    core_sceneitem_set_info("camera", 3);
}

void setCameraCropPos(int cameraWidth, int cameraHeight)
{
    std::lock_guard<std::mutex> lock(gLayoutMutex);
    // Without the filter there is no co-host layout, and a late call must not crop the ordinary
    // full camera picture.
    if (!core_filter_enabled("camera", "agora_filter"))
        return;
    int x = 0, y = 0, width = 0, height = 0;
    core_get_preview_render_region(&x, &y, &width, &height);
    LOG_INFO("renderWidth=%d,renderHeight=%d,cameraWidth=%d, cameraHeight=%d", width, height,
             cameraWidth, cameraHeight);
    qDebug() << "cameraWidth=" << cameraWidth << ",cameraHeight=" << cameraHeight
             << ",renderWidth=" << width;
    core_sceneitem_set_info("camera", 2);
    // A quarter of the camera width goes from each side, leaving the middle half: width 1280 loses
    // 320 twice and keeps 640.
    core_set_source_crop_pos("camera", cameraWidth / 4, 0, cameraWidth / 4, 0, (-width) / 4, 0);
}
