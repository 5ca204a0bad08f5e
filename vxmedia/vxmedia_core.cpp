// Start-up of libobs, its log, modules, video/audio format, the saved scene and the preview.
#include "vxmedia_internal.h"

#include <json/json.h>
#include <obs-nix-platform.h>
#include <util/platform.h>

#include <X11/Xlib.h>
#include <dirent.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#ifndef VXMEDIA_OBS_PLUGIN_DIR
#define VXMEDIA_OBS_PLUGIN_DIR "/usr/lib/x86_64-linux-gnu/obs-plugins"
#endif
#ifndef VXMEDIA_OBS_PLUGIN_DATA_DIR
#define VXMEDIA_OBS_PLUGIN_DATA_DIR "/usr/share/obs/obs-plugins"
#endif

namespace vxm {

std::atomic<CoreCallback> gCallback{nullptr};

State& st()
{
    static State* s = new State; // never destroyed: libobs threads may outlive static destructors
    return *s;
}

const char* keep(std::string& buf, std::string text)
{
    buf = std::move(text);
    return buf.c_str();
}

namespace {

// The modules of Debian's obs-studio package that vxmedia uses, and no others: the OBS frontend's
// own modules cannot run outside the OBS application, and rtmp-services fetches a list of
// providers from the internet at every start (vxmedia brings its own service).
const char* const kSystemModules[] = {"image-source", "obs-ffmpeg", "obs-x264",
                                      "obs-outputs",  "linux-v4l2", "linux-pulseaudio",
                                      "obs-filters"};

std::mutex gLogMtx;
FILE* gLogFile = nullptr;
// Learnt from libobs's own start-up line "Loading up OpenGL on adapter <vendor> <renderer>".
std::atomic<bool> gSoftwareRenderer{false};

void logHandler(int level, const char* format, va_list args, void*)
{
    char msg[8192];
    vsnprintf(msg, sizeof msg, format, args);
    if (strncmp(msg, "Loading up OpenGL on adapter", 28) == 0)
        gSoftwareRenderer =
            strstr(msg, "llvmpipe") || strstr(msg, "softpipe") || strstr(msg, "swrast");
    const char* lvl = level <= LOG_ERROR     ? "error"
                      : level <= LOG_WARNING ? "warning"
                      : level <= LOG_INFO    ? "info"
                                             : "debug";
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
    localtime_r(&ts.tv_sec, &tm);
    char when[32];
    strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
    std::lock_guard<std::mutex> lock(gLogMtx);
    if (gLogFile) {
        fprintf(gLogFile, "%s.%03ld [%s] %s\n", when, ts.tv_nsec / 1000000, lvl, msg);
        fflush(gLogFile);
    }
}

void openLog(const char* path)
{
    std::lock_guard<std::mutex> lock(gLogMtx);
    if (gLogFile)
        fclose(gLogFile);
    gLogFile = nullptr;
    if (path && *path) {
        std::string p(path);
        auto slash = p.rfind('/');
        if (slash != std::string::npos && slash > 0)
            os_mkdirs(p.substr(0, slash).c_str());
        gLogFile = fopen(path, "a");
    }
}

bool loadModule(const std::string& file, const std::string& dataDir)
{
    obs_module_t* module = nullptr;
    int ret = obs_open_module(&module, file.c_str(), dataDir.c_str());
    if (ret != MODULE_SUCCESS) {
        blog(LOG_WARNING, "vxmedia: cannot open module %s (%d)", file.c_str(), ret);
        return false;
    }
    if (!obs_init_module(module)) {
        blog(LOG_WARNING, "vxmedia: module %s failed to initialise", file.c_str());
        return false;
    }
    return true;
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to)
{
    for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
        s.replace(pos, from.size(), to);
    return s;
}

void loadModules(const char* pluginDir, const char* pluginDataDir)
{
    for (const char* name : kSystemModules)
        loadModule(std::string(VXMEDIA_OBS_PLUGIN_DIR) + "/" + name + ".so",
                   std::string(VXMEDIA_OBS_PLUGIN_DATA_DIR) + "/" + name);
    if (pluginDir && *pluginDir) {
        if (DIR* dir = opendir(pluginDir)) {
            std::vector<std::string> names;
            while (dirent* e = readdir(dir)) {
                std::string n = e->d_name;
                if (n.size() > 3 && n.compare(n.size() - 3, 3, ".so") == 0)
                    names.push_back(n);
            }
            closedir(dir);
            std::sort(names.begin(), names.end());
            for (const auto& n : names) {
                std::string module = n.substr(0, n.size() - 3);
                std::string data =
                    pluginDataDir ? replaceAll(pluginDataDir, "%module%", module) : std::string();
                loadModule(std::string(pluginDir) + "/" + n, data);
            }
        }
    }
    registerIngestService();
    obs_post_load_modules();
}

int jsonInt(const Json::Value& v, int fallback)
{
    if (v.isInt())
        return v.asInt();
    if (v.isUInt())
        return static_cast<int>(v.asUInt());
    if (v.isString()) {
        try {
            return std::stoi(v.asString());
        } catch (...) {
        }
    }
    return fallback;
}

// The selected entry of "obs_normal" -> "Video" -> key -> {"list", "select"}.
Json::Value selected(const Json::Value& root, const char* key)
{
    const Json::Value& node = root["obs_normal"]["Video"][key];
    if (!node.isObject())
        return Json::Value();
    const Json::Value& list = node["list"];
    if (!list.isArray() || list.empty())
        return Json::Value();
    int sel = jsonInt(node["select"], 0);
    if (sel < 0 || sel >= static_cast<int>(list.size()))
        sel = 0;
    return list[sel];
}

struct BasicConfig
{
    int width = 1280, height = 720, fps = 30, kbps = 1800;
    std::string encoder = kFallbackEncoder;
    std::string inputDeviceId; // "audioDevice" -> "inputDeviceId": the host's microphone
};

BasicConfig readBasicConfig(const std::string& dir)
{
    BasicConfig cfg;
    std::ifstream in(dir + "/basic.json");
    if (!in)
        return cfg;
    Json::Value root;
    Json::CharReaderBuilder builder;
    std::string errs;
    if (!Json::parseFromStream(builder, in, &root, &errs) || !root.isObject()) {
        blog(LOG_WARNING, "vxmedia: basic.json does not parse, using defaults");
        return cfg;
    }
    Json::Value res = selected(root, "resolution");
    if (res.isObject()) {
        int w = jsonInt(res["w"], 0), h = jsonInt(res["h"], 0);
        if (w > 0 && h > 0 && w <= 7680 && h <= 4320) {
            cfg.width = w;
            cfg.height = h;
        }
    }
    int fps = jsonInt(selected(root, "fps"), 0);
    if (fps > 0 && fps <= 120)
        cfg.fps = fps;
    int kbps = jsonInt(selected(root, "VBitrate"), 0);
    if (kbps > 0)
        cfg.kbps = kbps;
    if (root["StreamEncoder"].isString() && !root["StreamEncoder"].asString().empty())
        cfg.encoder = root["StreamEncoder"].asString();
    const Json::Value& audio = root["audioDevice"];
    if (audio.isObject() && audio["inputDeviceId"].isString())
        cfg.inputDeviceId = audio["inputDeviceId"].asString();
    return cfg;
}

int resetVideo(int width, int height, int fps)
{
    obs_video_info ovi = {};
    ovi.graphics_module = "libobs-opengl";
    ovi.fps_num = static_cast<uint32_t>(fps);
    ovi.fps_den = 1;
    ovi.base_width = ovi.output_width = static_cast<uint32_t>(width);
    ovi.base_height = ovi.output_height = static_cast<uint32_t>(height);
    ovi.output_format = VIDEO_FORMAT_NV12;
    ovi.adapter = 0;
    // Always on, whatever the renderer: without it libobs 29 hands the encoders no picture for
    // an NV12 output (every frame encodes as Y = U = V = 0).
    ovi.gpu_conversion = true;
    ovi.colorspace = VIDEO_CS_709;
    ovi.range = VIDEO_RANGE_PARTIAL;
    ovi.scale_type = OBS_SCALE_BICUBIC;
    return obs_reset_video(&ovi);
}

std::string scenePath()
{
    return st().configDir + "/obs_normal.json";
}

// obs_load_sources drops its own references when it returns: the scene is kept from its callback,
// and the scene's items keep their sources; anything else in the file goes away.
void keepScene(void* param, obs_source_t* source)
{
    auto** scene = static_cast<obs_scene_t**>(param);
    if (!*scene && strcmp(obs_source_get_name(source), kSceneName) == 0)
        if (obs_scene_t* sc = obs_scene_from_source(source))
            *scene = obs_scene_get_ref(sc);
}

void loadOrCreateScene()
{
    registerCpuRgbFilter(); // before the saved scene, whose sources may carry them
    registerAudioTimelineFilter();
    State& s = st();
    std::string path = scenePath();
    obs_scene_t* scene = nullptr;
    if (os_file_exists(path.c_str())) {
        OBSDataAutoRelease data = obs_data_create_from_json_file_safe(path.c_str(), "bak");
        if (data) {
            OBSDataArrayAutoRelease sources = obs_data_get_array(data, "sources");
            if (sources)
                obs_load_sources(sources, keepScene, &scene);
        }
        if (!scene)
            blog(LOG_WARNING, "vxmedia: %s holds no scene %s", path.c_str(), kSceneName);
    }
    if (!scene)
        scene = obs_scene_create(kSceneName);
    s.scene = scene;
    // The filter lists are changed after the walk over the items, not inside it: the walk holds
    // the scene's lock, and libobs's graphics thread takes a source's filter lock before the
    // scene's (a saved source that carries a filter of its own could deadlock the start).
    std::vector<OBSSource> itemSources;
    obs_scene_enum_items(
        scene,
        [](obs_scene_t*, obs_sceneitem_t* item, void* param) {
            static_cast<std::vector<OBSSource>*>(param)->emplace_back(
                obs_sceneitem_get_source(item));
            return true;
        },
        &itemSources);
    for (const OBSSource& source : itemSources) {
        keepCpuRgbLast(source);
        keepAudioTimeline(source);
    }
    obs_set_output_source(0, obs_scene_get_source(scene));
}

void getWindowSize(void* display, unsigned long wnd, uint32_t& cx, uint32_t& cy)
{
    cx = cy = 0;
    if (!display || !wnd)
        return;
    XWindowAttributes attr;
    if (XGetWindowAttributes(static_cast<Display*>(display), static_cast<Window>(wnd), &attr)) {
        cx = static_cast<uint32_t>(std::max(attr.width, 1));
        cy = static_cast<uint32_t>(std::max(attr.height, 1));
    }
}

void drawPreview(void*, uint32_t cx, uint32_t cy)
{
    State& s = st();
    // The host may resize the preview window at any time; follow it every few frames.
    static int tick = 0;
    if (++tick % 15 == 0 && s.previewXDisplay) {
        uint32_t w, h;
        getWindowSize(s.previewXDisplay, s.previewWnd, w, h);
        if (w && h && (w != cx || h != cy)) {
            s.previewCx = w;
            s.previewCy = h;
            obs_display_resize(s.display, w, h);
        }
    }
    obs_video_info ovi;
    if (!obs_get_video_info(&ovi) || !ovi.base_width || !ovi.base_height)
        return;
    float scale = std::min(float(cx) / float(ovi.base_width), float(cy) / float(ovi.base_height));
    int w = int(float(ovi.base_width) * scale), h = int(float(ovi.base_height) * scale);
    int x = (int(cx) - w) / 2, y = (int(cy) - h) / 2;
    gs_viewport_push();
    gs_projection_push();
    gs_ortho(0.0f, float(ovi.base_width), 0.0f, float(ovi.base_height), -100.0f, 100.0f);
    gs_set_viewport(x, y, w, h);
    obs_render_main_texture();
    gs_projection_pop();
    gs_viewport_pop();
}

void createPreview(void* wnd)
{
    State& s = st();
    s.previewWnd = reinterpret_cast<unsigned long>(wnd);
    if (!s.previewWnd)
        return;
    s.previewXDisplay = XOpenDisplay(nullptr);
    uint32_t cx, cy;
    getWindowSize(s.xdisplay, s.previewWnd, cx, cy);
    if (!cx || !cy) {
        blog(LOG_WARNING, "vxmedia: preview window %lu is not usable; no preview", s.previewWnd);
        s.previewWnd = 0;
        return;
    }
    s.previewCx = cx;
    s.previewCy = cy;
    gs_init_data init = {};
    init.cx = cx;
    init.cy = cy;
    init.format = GS_BGRA;
    init.zsformat = GS_ZS_NONE;
    init.window.id = static_cast<uint32_t>(s.previewWnd);
    init.window.display = s.xdisplay;
    s.display = obs_display_create(&init, 0x202020);
    if (s.display)
        obs_display_add_draw_callback(s.display, drawPreview, nullptr);
    else
        blog(LOG_WARNING, "vxmedia: cannot create the preview display");
}

void shutdownAtExit();

// Exit handlers run in reverse order of registration. The GL driver (Mesa's LLVM) registers its
// own whenever it first compiles a new kind of shader on the graphics thread, and those must not
// run while libobs still draws. So libobs's shutdown handler is registered again a little after
// every change that may bring new shaders (start, sources, filters, stream, video size): a bounded
// number of registrations, each a no-op but the first to run.
std::atomic<long> gFrame{0};
std::atomic<long> gRegisterAt[3] = {{-1}, {-1}, {-1}}; // soon after a change, and twice later

void registerExitHandlerLater(void*, uint32_t, uint32_t)
{
    long frame = ++gFrame;
    for (auto& slot : gRegisterAt) {
        long at = slot.load();
        if (at >= 0 && frame >= at && slot.compare_exchange_strong(at, -1))
            atexit(shutdownAtExit);
    }
}

void shutdownLocked()
{
    State& s = st();
    if (!s.started)
        return;
    releaseStream();
    if (s.display) {
        obs_display_remove_draw_callback(s.display, drawPreview, nullptr);
        obs_display_destroy(s.display);
        s.display = nullptr;
    }
    obs_remove_main_render_callback(registerExitHandlerLater, nullptr);
    obs_set_output_source(0, nullptr);
    if (s.scene) {
        obs_scene_release(s.scene);
        s.scene = nullptr;
    }
    obs_shutdown();
    if (s.previewXDisplay) {
        XCloseDisplay(static_cast<Display*>(s.previewXDisplay));
        s.previewXDisplay = nullptr;
    }
    // The X connection stays open: libobs's graphics code keeps using it until exit.
    s.previewWnd = 0;
    s.started = false;
}

void shutdownAtExit()
{
    std::lock_guard<std::recursive_mutex> lock(st().mtx);
    shutdownLocked();
    base_set_log_handler(nullptr, nullptr);
    openLog(nullptr);
}

} // namespace

std::vector<std::string> streamEncoders()
{
    std::vector<std::string> ids;
    const char* id;
    for (size_t i = 0; obs_enum_encoder_types(i, &id); ++i) {
        if (obs_get_encoder_type(id) != OBS_ENCODER_VIDEO)
            continue;
        if (obs_get_encoder_caps(id) & (OBS_ENCODER_CAP_DEPRECATED | OBS_ENCODER_CAP_INTERNAL))
            continue;
        const char* codec = obs_get_encoder_codec(id);
        if (!codec || strcmp(codec, kStreamVideoCodec) != 0)
            continue;
        ids.push_back(id);
    }
    std::stable_partition(ids.begin(), ids.end(),
                          [](const std::string& e) { return e == kFallbackEncoder; });
    return ids;
}

bool streamCarries(const std::string& encoderId)
{
    const auto ids = streamEncoders();
    return std::find(ids.begin(), ids.end(), encoderId) != ids.end();
}

bool softwareRenderer()
{
    return gSoftwareRenderer;
}

void noteNewDrawing()
{
    gRegisterAt[0] = gFrame.load() + 2;
    gRegisterAt[1] = gFrame.load() + 30;
    gRegisterAt[2] = gFrame.load() + 300;
}

void canvasSize(uint32_t& cx, uint32_t& cy)
{
    obs_video_info ovi;
    if (obs_get_video_info(&ovi)) {
        cx = ovi.base_width;
        cy = ovi.base_height;
    } else {
        cx = cy = 0;
    }
}

} // namespace vxm

using namespace vxm;

extern "C" {

char core_init(void* preview_wnd, const char* plugin_dir, const char* plugin_data_dir,
               const char* config_dir, const char*, const char* log_file, const char*, void*)
{
    State& s = st();
    std::lock_guard<std::recursive_mutex> lock(s.mtx);
    shutdownLocked();

    openLog(log_file);
    base_set_log_handler(logHandler, nullptr);

    s.configDir = config_dir && *config_dir ? config_dir : ".";
    while (s.configDir.size() > 1 && s.configDir.back() == '/')
        s.configDir.pop_back();
    os_mkdirs(s.configDir.c_str());
    // "<data>/plugins/%module%" names the module data; the folder in front is our own data.
    s.dataDir.clear();
    if (plugin_data_dir) {
        std::string d = plugin_data_dir;
        auto pos = d.rfind("plugins/");
        s.dataDir = pos == std::string::npos ? std::string() : d.substr(0, pos);
    }
    if (s.dataDir.empty())
        s.dataDir = "data/";
    if (s.dataDir.back() != '/')
        s.dataDir += '/';

    if (!s.xdisplay) {
        XInitThreads();
        s.xdisplay = XOpenDisplay(nullptr);
        if (!s.xdisplay) {
            blog(LOG_ERROR, "vxmedia: cannot open the X display");
            return 0;
        }
    }
    obs_set_nix_platform(OBS_NIX_PLATFORM_X11_EGL);
    obs_set_nix_platform_display(s.xdisplay);
    if (!obs_startup("en-US", s.configDir.c_str(), nullptr)) {
        blog(LOG_ERROR, "vxmedia: obs_startup failed");
        return 0;
    }
    s.started = true;

    // Sound before picture: libobs 29 starts its sound thread before it stores the output that
    // thread's first tick reads its rate from, and with fixed buffering a zero rate there divides
    // by zero. Started first, the sound is not up against the drawing threads of our own process
    // (the GL driver's among them) for the processor in that window: fewer such crashes on an
    // overloaded machine, not none; only libobs can close the window.
    obs_audio_info2 oai = {};
    oai.samples_per_sec = 48000;
    oai.speakers = SPEAKERS_STEREO;
    oai.max_buffering_ms = kAudioBufferingMs;
    oai.fixed_buffering = true;
    if (!obs_reset_audio2(&oai)) {
        blog(LOG_ERROR, "vxmedia: audio reset failed");
        shutdownLocked();
        return 0;
    }
    BasicConfig cfg = readBasicConfig(s.configDir);
    int ret = resetVideo(cfg.width, cfg.height, cfg.fps);
    if (ret != OBS_VIDEO_SUCCESS) {
        blog(LOG_ERROR, "vxmedia: video reset failed (%d)", ret);
        shutdownLocked();
        return 0;
    }
    s.bitrateKbps = cfg.kbps;
    s.encoderId = cfg.encoder;
    blog(LOG_INFO, "vxmedia: video %dx%d@%d, %d kbit/s, encoder %s", cfg.width, cfg.height, cfg.fps,
         cfg.kbps, cfg.encoder.c_str());

    loadModules(plugin_dir, plugin_data_dir);
    // An encoder named in basic.json that this machine lacks, or whose pictures the stream cannot
    // carry, falls back to x264.
    if (!streamCarries(s.encoderId)) {
        blog(LOG_WARNING, "vxmedia: encoder %s cannot feed the stream; using %s",
             s.encoderId.c_str(), kFallbackEncoder);
        s.encoderId = kFallbackEncoder;
    }

    obs_add_main_render_callback(registerExitHandlerLater, nullptr);
    noteNewDrawing();
    loadOrCreateScene();
    ensureMicrophone(cfg.inputDeviceId);
    refitAllItems();
    createPreview(preview_wnd);
    // Registered now, after the GL driver and its LLVM were loaded (and registered their own exit
    // handlers), so that libobs stops drawing before those run.
    atexit(shutdownAtExit);
    return 1;
}

void core_cb_set(CoreCallback* cb)
{
    gCallback = cb ? *cb : nullptr;
}

void core_get_preview_render_region(int* x, int* y, int* width, int* height)
{
    std::lock_guard<std::recursive_mutex> lock(st().mtx);
    uint32_t cx = 0, cy = 0;
    if (st().started)
        canvasSize(cx, cy);
    if (x)
        *x = 0;
    if (y)
        *y = 0;
    if (width)
        *width = static_cast<int>(cx);
    if (height)
        *height = static_cast<int>(cy);
}

float core_get_preview_wnd_scale(void)
{
    State& s = st();
    std::lock_guard<std::recursive_mutex> lock(s.mtx);
    uint32_t cx = 0, cy = 0;
    if (s.started)
        canvasSize(cx, cy);
    if (!s.display || !cx || !cy)
        return 1.0f;
    return std::min(float(s.previewCx) / float(cx), float(s.previewCy) / float(cy));
}

int core_get_video_width_heigth(int* width, int* height)
{
    std::lock_guard<std::recursive_mutex> lock(st().mtx);
    obs_video_info ovi;
    if (!st().started || !obs_get_video_info(&ovi))
        return -1;
    if (width)
        *width = static_cast<int>(ovi.output_width);
    if (height)
        *height = static_cast<int>(ovi.output_height);
    return 0;
}

int core_set_video(int width, int height, int fps)
{
    noteNewDrawing();
    std::lock_guard<std::recursive_mutex> lock(st().mtx);
    if (!st().started || width <= 0 || height <= 0 || fps <= 0 || width > 7680 || height > 4320 ||
        fps > 120)
        return -1;
    if (obs_video_active())
        return OBS_VIDEO_CURRENTLY_ACTIVE;
    int ret = resetVideo(width, height, fps);
    if (ret == OBS_VIDEO_SUCCESS)
        refitAllItems();
    return ret;
}

int core_set_video_rate(int kbps)
{
    State& s = st();
    std::lock_guard<std::recursive_mutex> lock(s.mtx);
    if (kbps <= 0)
        return -1;
    s.bitrateKbps = kbps;
    if (s.venc) {
        OBSDataAutoRelease settings = obs_encoder_get_settings(s.venc);
        obs_data_set_int(settings, "bitrate", kbps);
        obs_encoder_update(s.venc, settings);
    }
    return 0;
}

const char* get_stream_output_video_encoder(void)
{
    static thread_local std::string buf;
    State& s = st();
    std::lock_guard<std::recursive_mutex> lock(s.mtx);
    Json::Value list(Json::arrayValue);
    if (s.started)
        for (const auto& e : streamEncoders())
            list.append(e);
    Json::Value root;
    root["encoder_list"] = list;
    root["select_encoder"] = s.encoderId;
    Json::StreamWriterBuilder w;
    w["indentation"] = "";
    return keep(buf, Json::writeString(w, root));
}

bool set_stream_output_video_encoder(const char* id)
{
    State& s = st();
    std::lock_guard<std::recursive_mutex> lock(s.mtx);
    if (!s.started || !id || !streamCarries(id)) {
        blog(LOG_WARNING, "vxmedia: encoder %s cannot feed the stream; keeping %s", id ? id : "",
             s.encoderId.c_str());
        return false;
    }
    s.encoderId = id;
    return true;
}

bool core_aero_enable(bool*)
{
    return false;
}

bool core_set_aero_on(bool)
{
    return false;
}

bool save_all(void)
{
    State& s = st();
    std::lock_guard<std::recursive_mutex> lock(s.mtx);
    if (!s.started)
        return false;
    OBSDataArrayAutoRelease sources = obs_save_sources();
    OBSDataAutoRelease data = obs_data_create();
    obs_data_set_array(data, "sources", sources);
    std::string path = scenePath();
    bool ok = obs_data_save_json_safe(data, path.c_str(), "tmp", "bak");
    if (!ok)
        blog(LOG_ERROR, "vxmedia: cannot save the scene to %s", path.c_str());
    return ok;
}

} // extern "C"
