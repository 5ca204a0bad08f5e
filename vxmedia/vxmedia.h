/* vxmedia: the media library of vxlive, a thin C interface over libobs.
 *
 * One scene, "obs_normal", holds every source; sources are addressed by name. Texts are UTF-8.
 * A returned text is JSON owned by the library (one buffer per calling thread and function): copy
 * it at once and never free it; the next call of the same function on the same thread overwrites
 * it. Every function may be called from any thread. Unknown names, missing sources and bad JSON
 * give false / null / a non-zero code, never a crash.
 *
 * Source type ids of the main program that name Windows capture kinds are mapped to Linux ones:
 *   "dshow_input"           -> V4L2 camera input (settings "video_device_id", "res_type",
 * "resolution") "wasapi_input_capture"  -> PulseAudio input capture (setting "device_id")
 *   "wasapi_output_capture" -> PulseAudio output capture (setting "device_id")
 *   "watermark"             -> image source showing data/watermark.png
 * Any other id is a libobs source type id and is used unchanged. The environment variable
 * VXMEDIA_CAMERA_SOURCE, when set before core_init, names another libobs source type to stand
 * for "dshow_input" (one with the V4L2 input's "device_id" and "resolution" properties), so a
 * machine without a camera can be given a generated one.
 *
 * Scene-item layouts (core_sceneitem_set_info):
 *   VXMEDIA_LAYOUT_FIT (3): the item is fitted into the whole output picture (aspect kept); its
 *     position (core_set_source_pos) is the top-left corner of that output-sized box.
 *   VXMEDIA_LAYOUT_ABSOLUTE (2): the item keeps the size given by core_set_source_size; its
 * position is the offset of the item's centre from the centre of the output picture, so x = width /
 * 4 and x = -width / 4 put two items side by side. Items never given a layout are placed by their
 * top-left corner at their natural size (or the size given by core_set_source_size). Order values
 * (core_set_source_order): 0 one up, 1 one down, 2 to the top, 3 to the bottom. Regions
 * (core_get_preview_render_region, core_get_source_region) are in output-picture pixels.
 */
#ifndef VXMEDIA_H
#define VXMEDIA_H

#include <stdbool.h>

#if defined(__GNUC__)
#define VXMEDIA_API __attribute__((visibility("default")))
#else
#define VXMEDIA_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Stream events: "OBSStartStreaming", "OBSStopStreaming" (code: 0 normal stop, -1 bad address,
 * -2 connect failed, -3 invalid stream, -4 error, -5 disconnected; data: the output's last error
 * text), "OBSOutputReconnect", "OBSOutputReconnectSuccess". Called on libobs's threads. */
typedef void (*CoreCallback)(const char* cbName, int code, const char* data);

enum
{
    VXMEDIA_LAYOUT_ABSOLUTE = 2,
    VXMEDIA_LAYOUT_FIT = 3
};

/* Starts libobs and loads the scene. preview_wnd: native (X11) window id of the preview, or 0.
 * plugin_dir: folder of extra libobs modules (every .so in it is loaded). plugin_data_dir: data
 * folder of those modules, "%module%" standing for the module name ("<data>/plugins/%module%");
 * the folder in front of "plugins/" is also the library's own data folder. config_dir: folder of
 * basic.json and the saved scene (config_dir2 is the same folder, kept for the caller's form).
 * log_file: libobs's log. crash_dir: unused here (the program owns crash handling). second_wnd:
 * unused. Returns 1 on success, 0 on failure. Calling it again restarts libobs.
 * The scene always holds the microphone "audio_input_capture" (a PulseAudio input capture, kept
 * with the scene's other sources): on basic.json's "audioDevice" -> "inputDeviceId" when the
 * sound server lists it, otherwise on the server's default input ("default"); both logged. */
VXMEDIA_API char core_init(void* preview_wnd, const char* plugin_dir, const char* plugin_data_dir,
                           const char* config_dir, const char* config_dir2, const char* log_file,
                           const char* crash_dir, void* second_wnd);
VXMEDIA_API void core_cb_set(CoreCallback* cb);

/* flag 1: the new item is visible, 0: hidden. Returns 0 on success; -1 not started or bad
 * argument, -2 the name is taken by a source of another kind, -3 unknown type or the type refused
 * to create the source, -4 the scene refused the item. A source of the same kind and name already
 * in the scene counts as success. */
VXMEDIA_API int core_create_new_source(const char* type, const char* name, int flag);
VXMEDIA_API bool core_source_exist(const char* name);
VXMEDIA_API bool core_source_remove(const char* name);
VXMEDIA_API const char* core_get_source_from_scene(const char* scene);
VXMEDIA_API const char* core_get_source_settings(const char* name);
VXMEDIA_API bool core_set_source_settings(const char* name, const char* json, const char* reserved);
/* Presses the button property `property` of a source. A source without it (the camera's
 * "video_config" driver dialog does not exist for V4L2) logs that and returns false. */
VXMEDIA_API bool core_obs_button_clicked(const char* name, const char* property,
                                         const char* reserved);

VXMEDIA_API const char* core_dshow_input_get_camera(void);
VXMEDIA_API const char* core_dshow_input_get_camera_resolution(const char* name);
VXMEDIA_API const char* core_wasapi_input_capture_get_input_devices(void);
VXMEDIA_API const char* core_wasapi_output_capture_get_output_devices(void);

VXMEDIA_API void core_sceneitem_set_info(const char* name, int layout);
VXMEDIA_API void core_set_source_size(const char* name, int width, int height);
VXMEDIA_API bool core_set_source_pos(const char* name, int x, int y);
VXMEDIA_API bool core_set_source_order(const char* name, int order);
VXMEDIA_API void core_set_source_crop(const char* name, int left, int top, int right, int bottom);
VXMEDIA_API void core_set_source_crop_pos(const char* name, int left, int top, int right,
                                          int bottom, int x, int y);
VXMEDIA_API void core_get_preview_render_region(int* x, int* y, int* width, int* height);
VXMEDIA_API void core_get_source_region(const char* name, float* x, float* y, float* width,
                                        float* height);
VXMEDIA_API float core_get_preview_wnd_scale(void);
VXMEDIA_API bool core_get_source_scale(const char* name, float* x_scale, float* y_scale);
VXMEDIA_API bool core_set_source_scale(const char* name, float x_scale, float y_scale);

VXMEDIA_API bool core_filter_enabled(const char* source, const char* filter);
VXMEDIA_API bool core_source_filter_add(const char* source, const char* filter,
                                        const char* settings);
VXMEDIA_API bool core_source_filter_remove(const char* source, const char* filter);

VXMEDIA_API float core_get_source_volume(const char* name);
VXMEDIA_API bool core_set_source_volume(const char* name, float volume);
VXMEDIA_API bool core_source_visible(const char* name);
VXMEDIA_API bool core_set_source_visible(const char* name, bool visible);

VXMEDIA_API int core_get_video_width_heigth(int* width, int* height);
VXMEDIA_API int core_set_video(int width, int height, int fps);
VXMEDIA_API int core_set_video_rate(int kbps);
VXMEDIA_API const char* get_stream_output_video_encoder(void);
VXMEDIA_API bool set_stream_output_video_encoder(const char* id);

/* There is no Aero on this system: both report "unknown" (false) and change nothing. */
VXMEDIA_API bool core_aero_enable(bool* on);
VXMEDIA_API bool core_set_aero_on(bool on);

/* url: "rtmp://host[:port]/app/key"; server and key are split at the last '/'.
 * A lost connection is retried up to 20 times with the same encoders and scene, the first retry
 * after 2 s and each next one 1.5 times later (at most 15 min): "OBSOutputReconnect" before each
 * retry, "OBSOutputReconnectSuccess" when one connects, and after the last failed retry one
 * "OBSStopStreaming" with -5. core_stop_stream during the retries ends them; the stop is reported
 * once, with 0. VXMEDIA_RECONNECT_DELAY_MS, when set before core_start_stream, gives the first
 * retry's delay in milliseconds (tests shorten it). */
VXMEDIA_API bool core_start_stream(const char* url);
VXMEDIA_API bool core_stop_stream(void);
VXMEDIA_API void core_get_stream_fps(int* fps);
VXMEDIA_API void core_get_stream_bitrate(double* kbps);
VXMEDIA_API void core_get_stream_dropframes_rate(int* dropped, double* rate_percent);

VXMEDIA_API bool save_all(void);

#ifdef __cplusplus
}
#endif

#endif
