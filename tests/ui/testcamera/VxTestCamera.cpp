// "vx_test_camera": a generated camera for machines without one. It offers the V4L2 input's
// properties ("device_id" list of device paths, "resolution" list of packed width << 16 | height)
// for four made-up devices and draws its picture in two colours (red left, blue right), so a
// mirrored picture can be told apart. vxmedia uses it for "dshow_input" when the environment
// variable VXMEDIA_CAMERA_SOURCE names it.
#include <obs-module.h>

#include <cstring>
#include <string>
#include <vector>

// Registers one OBS video input whose size follows from its settings. libobs calls the functions
// below through the table filled in obs_module_load and hands back the Camera made by cameraCreate
// as their data pointer. The properties side works on the settings alone and offers devices and
// sizes; cameraUpdate turns the chosen settings into a width and height, which the size getters
// and cameraRender then read. A size of 0 x 0 stands for "no picture".
OBS_DECLARE_MODULE()

namespace {

// The first size is the one used when no resolution is chosen. An empty list makes a device that
// can be selected but gives no picture.
struct Device
{
    const char* name;
    const char* path;
    std::vector<std::pair<int, int>> sizes;
};

const std::vector<Device>& devices()
{
    // Static, because findDevice hands out pointers into this list and callers use them after it
    // returns.
    static const std::vector<Device> list{
        {"YY Camera", "/dev/vxtest-yy", {{640, 360}, {1280, 720}, {1920, 1080}}},
        {"USB Camera", "/dev/vxtest-usb", {{1280, 720}, {320, 240}}},
        {"VX直播伴侣 Virtual Camera", "/dev/vxtest-own", {{1280, 720}}},
        {"Broken Camera", "/dev/vxtest-broken", {}},
    };
    return list;
}

// Returns nullptr for a null path and for a path that matches no entry exactly, such as one left
// over from another machine.
const Device* findDevice(const char* path)
{
    for (const auto& d : devices())
        if (path && strcmp(d.path, path) == 0)
            return &d;
    return nullptr;
}

long long pack(int w, int h)
{
    // 1280 x 720 becomes 1280 * 65536 + 720 = 83886800. The height must stay below 65536, or it
    // would run into the width bits.
    return (static_cast<long long>(w) << 16) | h;
}

struct Camera
{
    std::string path;
    uint32_t width = 0;
    uint32_t height = 0;
};

const char* cameraName(void*)
{
    return "VX Test Camera";
}

void cameraUpdate(void* data, obs_data_t* settings)
{
    auto* cam = static_cast<Camera*>(data);
    cam->path = obs_data_get_string(settings, "device_id");
    const Device* device = findDevice(cam->path.c_str());
    // Cleared before the checks, so that switching to an unknown device or one without sizes does
    // not leave the previous picture size standing.
    cam->width = cam->height = 0;
    if (!device || device->sizes.empty())
        return;
    const long long packed = obs_data_get_int(settings, "resolution");
    // The default of -1 takes the device's first size, 1280 x 720 for "/dev/vxtest-usb". A
    // positive value is unpacked as it stands, without a look at the device's list.
    if (packed > 0) {
        cam->width = static_cast<uint32_t>(packed >> 16);
        cam->height = static_cast<uint32_t>(packed & 0xffff);
    } else {
        cam->width = static_cast<uint32_t>(device->sizes.front().first);
        cam->height = static_cast<uint32_t>(device->sizes.front().second);
    }
}

void* cameraCreate(obs_data_t* settings, obs_source_t*)
{
    auto* cam = new Camera;
    // Fills in the size at once, so that the getters have it from the first call on.
    cameraUpdate(cam, settings);
    return cam;
}

void cameraDestroy(void* data)
{
    delete static_cast<Camera*>(data);
}

void cameraDefaults(obs_data_t* settings)
{
    obs_data_set_default_string(settings, "device_id", "");
    obs_data_set_default_int(settings, "resolution", -1);
    obs_data_set_default_int(settings, "framerate", -1);
}

// Like the V4L2 input, the resolution list follows the device in the settings (libobs applies
// the source's settings to its properties at once; the source's own update comes later, on the
// video thread).
bool deviceChanged(obs_properties_t* props, obs_property_t*, obs_data_t* settings)
{
    obs_property_t* sizes = obs_properties_get(props, "resolution");
    // The callback runs again on each device change; without the clearing, the sizes of the
    // earlier device would stay in the list.
    obs_property_list_clear(sizes);
    obs_property_list_add_int(sizes, "Default", -1);
    if (const Device* device = findDevice(obs_data_get_string(settings, "device_id")))
        for (const auto& size : device->sizes) {
            const std::string text = std::to_string(size.first) + "x" + std::to_string(size.second);
            obs_property_list_add_int(sizes, text.c_str(), pack(size.first, size.second));
        }
    // True tells the caller that the properties changed and their display needs a refresh.
    return true;
}

obs_properties_t* cameraProperties(void*)
{
    obs_properties_t* props = obs_properties_create();
    obs_property_t* list = obs_properties_add_list(props, "device_id", "Device",
                                                   OBS_COMBO_TYPE_LIST, OBS_COMBO_FORMAT_STRING);
    for (const auto& d : devices())
        obs_property_list_add_string(list, d.name, d.path);
    // Left empty here: the entries depend on the device, so deviceChanged adds them.
    obs_properties_add_list(props, "resolution", "Resolution", OBS_COMBO_TYPE_LIST,
                            OBS_COMBO_FORMAT_INT);
    obs_property_set_modified_callback(list, deviceChanged);
    return props;
}

uint32_t cameraWidth(void* data)
{
    return static_cast<Camera*>(data)->width;
}

uint32_t cameraHeight(void* data)
{
    return static_cast<Camera*>(data)->height;
}

void drawHalf(gs_eparam_t* color, uint32_t rgba, float x, uint32_t w, uint32_t h)
{
    struct vec4 c;
    vec4_from_rgba(&c, rgba);
    gs_effect_set_vec4(color, &c);
    // The sprite is drawn from the origin, so the matrix moves it to x. Push and pop keep that
    // shift from adding to the next half's.
    gs_matrix_push();
    gs_matrix_translate3f(x, 0.0f, 0.0f);
    gs_draw_sprite(nullptr, 0, w, h);
    gs_matrix_pop();
}

void cameraRender(void* data, gs_effect_t*)
{
    auto* cam = static_cast<Camera*>(data);
    if (!cam->width || !cam->height)
        return;
    gs_effect_t* solid = obs_get_base_effect(OBS_EFFECT_SOLID);
    gs_eparam_t* color = gs_effect_get_param_by_name(solid, "color");
    gs_technique_t* tech = gs_effect_get_technique(solid, "Solid");
    gs_technique_begin(tech);
    gs_technique_begin_pass(tech, 0);
    const uint32_t half = cam->width / 2;
    drawHalf(color, 0xff0000ff, 0.0f, half, cam->height);                     // red (ABGR)
    // The blue part takes the remainder, so an odd width leaves no gap: 641 gives 320 red and 321
    // blue columns.
    drawHalf(color, 0xffff0000, float(half), cam->width - half, cam->height); // blue
    gs_technique_end_pass(tech);
    gs_technique_end(tech);
}

} // namespace

bool obs_module_load(void)
{
    obs_source_info info = {};
    info.id = "vx_test_camera";
    info.type = OBS_SOURCE_TYPE_INPUT;
    info.output_flags = OBS_SOURCE_VIDEO;
    info.get_name = cameraName;
    info.create = cameraCreate;
    info.destroy = cameraDestroy;
    info.update = cameraUpdate;
    info.get_defaults = cameraDefaults;
    info.get_properties = cameraProperties;
    info.get_width = cameraWidth;
    info.get_height = cameraHeight;
    info.video_render = cameraRender;
    obs_register_source(&info);
    return true;
}
