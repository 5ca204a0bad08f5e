// The Windows capture kinds the main program names, mapped to the Linux sources of libobs:
// DirectShow camera -> V4L2 input, WASAPI capture -> PulseAudio capture, watermark -> image source.
#include "vxmedia_internal.h"

#include <json/json.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>

namespace vxm {

namespace {

// The libobs source type behind "dshow_input": the V4L2 input, unless the environment variable
// VXMEDIA_CAMERA_SOURCE names another type (a generated camera for machines without one).
const char* cameraType()
{
    // The variable is read once, at the first call, so a later change of the environment has no
    // effect. The string is static, which keeps the returned pointer valid after the call. An
    // empty variable counts as unset.
    static const std::string type = [] {
        const char* env = getenv("VXMEDIA_CAMERA_SOURCE");
        return std::string(env && *env ? env : "v4l2_input");
    }();
    return type.c_str();
}
constexpr const char* kPulseIn = "pulse_input_capture";
constexpr const char* kPulseOut = "pulse_output_capture";
constexpr const char* kImage = "image_source";

// V4L2 packs width and height into one integer.
long long packResolution(int w, int h)
{
    // Width goes above bit 16, height into the low 16 bits: 1280x720 becomes 1280 * 65536 + 720 =
    // 83886800. The cast comes before the shift so that a width of 32768 or more does not overflow
    // an int.
    return (static_cast<long long>(w) << 16) | (h & 0xffff);
}

// Reads "1280x720" into w and h. Both must lie in 1..65535 so that each fits the 16 bits
// packResolution gives it. On failure w and h may be unset or partly written, so callers use them
// only after true.
bool parseResolution(const char* text, int& w, int& h)
{
    return text && sscanf(text, "%dx%d", &w, &h) == 2 && w > 0 && h > 0 && w < 65536 && h < 65536;
}

std::string compact(const Json::Value& v)
{
    Json::StreamWriterBuilder w;
    w["indentation"] = "";
    return Json::writeString(w, v);
}

// {name: id} of a string list property.
Json::Value listToMap(obs_properties_t* props, const char* property)
{
    // Starts as an empty object, not null, so a missing property or one of another kind is written
    // as {} in JSON.
    Json::Value map(Json::objectValue);
    obs_property_t* p = props ? obs_properties_get(props, property) : nullptr;
    if (!p || obs_property_get_type(p) != OBS_PROPERTY_LIST ||
        obs_property_list_format(p) != OBS_COMBO_FORMAT_STRING)
        return map;
    size_t n = obs_property_list_item_count(p);
    for (size_t i = 0; i < n; ++i) {
        const char* name = obs_property_list_item_name(p, i);
        const char* id = obs_property_list_item_string(p, i);
        // Entries without an id or marked disabled cannot be selected and are left out. When two
        // entries share a name, the later id replaces the earlier one.
        if (name && id && *id && !obs_property_list_item_disabled(p, i))
            map[name] = id;
    }
    return map;
}

// Asks the type itself for its properties, without creating a source, which is enough for the
// PulseAudio captures. Before libobs is started the answer is an empty object.
Json::Value typeDevices(const char* type)
{
    if (!st().started)
        return Json::Value(Json::objectValue);
    obs_properties_t* props = obs_get_source_properties(type);
    Json::Value map = listToMap(props, "device_id");
    obs_properties_destroy(props);
    return map;
}

// The V4L2 input builds its property list from its own instance (it has none without one): the
// scene's camera when it is a V4L2 input, otherwise a short-lived private one.
Json::Value cameraDevices()
{
    if (!st().started)
        return Json::Value(Json::objectValue);
    if (!cameraStandInFile().empty()) {
        Json::Value map(Json::objectValue);
        map["VX test video"] = "standin";
        return map;
    }
    OBSSourceAutoRelease src = getSource("camera");
    // The probe is private, so a lookup by name does not find it and it cannot clash with the
    // scene's "camera". Assigning to src drops the reference held before, and the probe itself is
    // released when the function returns.
    if (!src || strcmp(obs_source_get_id(src), cameraType()) != 0)
        src = obs_source_create_private(cameraType(), "vxmedia camera probe", nullptr);
    if (!src)
        return Json::Value(Json::objectValue);
    obs_properties_t* props = obs_source_properties(src);
    // The map copies names and ids, so it stays valid after the properties that own the texts are
    // destroyed.
    Json::Value map = listToMap(props, "device_id");
    obs_properties_destroy(props);
    return map;
}

} // namespace

// Types without a mapping come back as the caller's own pointer, so the result must not be used
// after the argument's text is gone. This also lets a caller name a libobs type directly.
const char* linuxTypeFor(const char* type)
{
    if (strcmp(type, "dshow_input") == 0)
        return cameraStandInFile().empty() ? cameraType() : kCameraStandInType;
    if (strcmp(type, "wasapi_input_capture") == 0)
        return kPulseIn;
    if (strcmp(type, "wasapi_output_capture") == 0)
        return kPulseOut;
    if (strcmp(type, "watermark") == 0)
        return kImage;
    return type;
}

// Takes the caller's type, not the Linux one: "watermark" and a plain "image_source" are the same
// libobs type, but only the first gets a file here.
void initialSettings(const char* type, obs_data_t* settings)
{
    if (strcmp(type, "watermark") == 0)
        obs_data_set_string(settings, "file", (st().dataDir + "watermark.png").c_str());
    if (strcmp(type, "dshow_input") == 0 && !cameraStandInFile().empty())
        standInSettings(settings);
}

// Works on a copy and leaves `in` as it was. Only camera settings are translated. Keys absent from
// `in` stay absent from the result, so a partial update does not reset the others.
obs_data_t* settingsToLinux(const char* linuxType, obs_data_t* in)
{
    obs_data_t* out = obs_data_create();
    obs_data_apply(out, in);
    if (strcmp(linuxType, cameraType()) != 0)
        return out;
    if (obs_data_has_user_value(in, "video_device_id")) {
        obs_data_set_string(out, "device_id", obs_data_get_string(in, "video_device_id"));
        obs_data_erase(out, "video_device_id");
    }
    // Both forms use the key "resolution", first as text, then as a packed number, so setting the
    // number replaces the text. With res_type 1, "1280x720" gives 83886800; another res_type, or
    // text that does not parse, gives -1.
    if (obs_data_has_user_value(in, "res_type") || obs_data_has_user_value(in, "resolution")) {
        int w, h;
        bool custom = obs_data_get_int(in, "res_type") == 1;
        if (custom && parseResolution(obs_data_get_string(in, "resolution"), w, h))
            obs_data_set_int(out, "resolution", packResolution(w, h));
        else
            obs_data_set_int(out, "resolution", -1);
        obs_data_erase(out, "res_type");
    }
    if (obs_data_has_user_value(in, "frame_interval")) {
        // The device's own frame rate: V4L2 knows no interval, only "framerate" (-1: device
        // default).
        obs_data_set_int(out, "framerate", -1);
        obs_data_erase(out, "frame_interval");
    }
    return out;
}

// The way back for settings shown to the caller: device id and resolution take the caller's names
// again, while keys without a counterpart, such as "framerate", are passed on as they are.
obs_data_t* settingsFromLinux(const char* linuxType, obs_data_t* in)
{
    obs_data_t* out = obs_data_create();
    obs_data_apply(out, in);
    if (strcmp(linuxType, cameraType()) != 0)
        return out;
    obs_data_set_string(out, "video_device_id", obs_data_get_string(in, "device_id"));
    obs_data_erase(out, "device_id");
    // Must be read before "resolution" is overwritten with text below.
    long long packed = obs_data_get_int(in, "resolution");
    if (obs_data_has_user_value(in, "resolution") && packed > 0) {
        char text[32];
        // 83886800 >> 16 is 1280 and its low 16 bits are 720, giving "1280x720". Even the largest
        // 64-bit value needs only 15 + 1 + 5 characters, so 32 are enough.
        snprintf(text, sizeof text, "%lldx%lld", packed >> 16, packed & 0xffff);
        obs_data_set_int(out, "res_type", 1);
        obs_data_set_string(out, "resolution", text);
    } else {
        // No fixed size is set: res_type 0 with an empty text, which settingsToLinux turns back
        // into -1.
        obs_data_set_int(out, "res_type", 0);
        obs_data_set_string(out, "resolution", "");
    }
    return out;
}

void ensureMicrophone(const std::string& savedDeviceId)
{
    constexpr const char* kMicName = "audio_input_capture";
    constexpr const char* kMicType = "wasapi_input_capture";
    const Json::Value devices = typeDevices(kPulseIn);
    bool listed = false;
    for (const auto& name : devices.getMemberNames())
        listed = listed || devices[name].asString() == savedDeviceId;

    // "default" follows the sound server's default input, also one that appears later.
    std::string device = "default";
    if (devices.empty())
        blog(LOG_WARNING, "vxmedia: the sound server lists no input device (no server runs, or it "
                          "has no microphone): the broadcast's microphone stays silent");
    if (!savedDeviceId.empty() && listed)
        device = savedDeviceId;
    else if (!savedDeviceId.empty())
        blog(LOG_WARNING,
             "vxmedia: the saved microphone '%s' is not present; using the default input",
             savedDeviceId.c_str());
    else
        blog(LOG_INFO, "vxmedia: no microphone saved; using the default input");

    // A stored scene may hold the name as another kind of source: the microphone takes it back.
    int ret = core_create_new_source(kMicType, kMicName, 1);
    // -2 means the name belongs to a source of another type. Removing it frees the name for the
    // second attempt. An existing microphone of the right type gives 0 and is reused.
    if (ret == -2) {
        core_source_remove(kMicName);
        ret = core_create_new_source(kMicType, kMicName, 1);
    }
    OBSSourceAutoRelease mic = ret == 0 ? getSource(kMicName) : nullptr;
    if (!mic) {
        blog(LOG_ERROR, "vxmedia: cannot create the microphone source (%d)", ret);
        return;
    }
    OBSDataAutoRelease settings = obs_source_get_settings(mic);
    // Updates only when the device differs or was never set explicitly, so a repeated call leaves
    // a running capture alone. The change holds one key, and the other settings keep their values.
    if (!obs_data_has_user_value(settings, "device_id") ||
        device != obs_data_get_string(settings, "device_id")) {
        OBSDataAutoRelease change = obs_data_create();
        obs_data_set_string(change, "device_id", device.c_str());
        obs_source_update(mic, change);
    }
    blog(LOG_INFO, "vxmedia: microphone '%s' on input '%s'", kMicName, device.c_str());
}

} // namespace vxm

using namespace vxm;

extern "C" {

// Returns null when there is no camera, where the sound device lists return "{}". The text stays
// valid until the same thread calls this function again.
const char* core_dshow_input_get_camera(void)
{
    static thread_local std::string buf;
    std::lock_guard<std::recursive_mutex> lock(st().mtx);
    Json::Value map = cameraDevices();
    if (map.empty())
        return nullptr;
    return keep(buf, compact(map));
}

// Reads the sizes from an existing source and, unlike the camera list, creates no probe. An
// unknown name or a source of another type gives "{}".
const char* core_dshow_input_get_camera_resolution(const char* name)
{
    static thread_local std::string buf;
    std::lock_guard<std::recursive_mutex> lock(st().mtx);
    Json::Value map(Json::objectValue);
    OBSSourceAutoRelease src = getSource(name);
    if (src && strcmp(obs_source_get_id(src), cameraType()) == 0) {
        obs_properties_t* props = obs_source_properties(src);
        obs_property_t* p = props ? obs_properties_get(props, "resolution") : nullptr;
        if (p && obs_property_get_type(p) == OBS_PROPERTY_LIST &&
            obs_property_list_format(p) == OBS_COMBO_FORMAT_INT) {
            size_t n = obs_property_list_item_count(p);
            for (size_t i = 0; i < n; ++i) {
                long long packed = obs_property_list_item_int(p, i);
                // Entries of zero or below are not packed sizes and would print as nonsense.
                if (packed <= 0)
                    continue;
                char text[32];
                snprintf(text, sizeof text, "%lldx%lld", packed >> 16, packed & 0xffff);
                // Key and value are the same text, as in {"1280x720":"1280x720"}.
                map[text] = text;
            }
        }
        obs_properties_destroy(props);
    }
    return keep(buf, compact(map));
}

const char* core_wasapi_input_capture_get_input_devices(void)
{
    static thread_local std::string buf;
    std::lock_guard<std::recursive_mutex> lock(st().mtx);
    const Json::Value devices = typeDevices(kPulseIn);
    // Before the start the list is empty in any case, so only a started library warns.
    if (devices.empty() && st().started)
        blog(LOG_WARNING, "vxmedia: no sound input device is listed (no sound server runs, or it "
                          "has no microphone)");
    return keep(buf, compact(devices));
}

const char* core_wasapi_output_capture_get_output_devices(void)
{
    static thread_local std::string buf;
    std::lock_guard<std::recursive_mutex> lock(st().mtx);
    return keep(buf, compact(typeDevices(kPulseOut)));
}

} // extern "C"
