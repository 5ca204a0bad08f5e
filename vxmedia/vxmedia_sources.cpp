// Sources of the scene "obs_normal", their scene items, filters, volumes and visibility.
#include "vxmedia_internal.h"

#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace vxm {

// The caller owns the returned reference and must release it, usually through
// OBSSourceAutoRelease. A source already marked as removed counts as absent even while something
// still holds it, and the reference taken to check it is given back.
obs_source_t* getSource(const char* name)
{
    if (!st().started || !name || !*name)
        return nullptr;
    obs_source_t* src = obs_get_source_by_name(name);
    if (src && obs_source_removed(src)) {
        obs_source_release(src);
        return nullptr;
    }
    return src;
}

// Finds only what has an item in the scene; a source without one is found by getSource but not
// here. The item must not be released, nor used after it is removed from the scene.
obs_sceneitem_t* findItem(const char* name)
{
    if (!st().started || !st().scene || !name || !*name)
        return nullptr;
    return obs_scene_find_source(st().scene, name);
}

// libobs walks a source's filters without their lock at the video tick that changes whether the
// source shows; a filter added or removed in that moment (just after the source went into the
// scene) reads a freed array and crashes the video thread. What shows changes only through this
// library, under its lock, so a filter changes only once a whole tick has passed since then.
// Bounded: a stalled video thread costs half a second, not a hang.
void waitForWholeTick()
{
    // Lives on this function's stack, which works because the callback is unregistered before the
    // function returns. The callback locks only this mutex, so a caller that holds State::mtx
    // while waiting does not block the tick.
    struct Ticks
    {
        std::mutex mutex;
        std::condition_variable ticked;
        int count = 0;
    } ticks;
    auto onTick = [](void* param, float) {
        auto* t = static_cast<Ticks*>(param);
        {
            std::lock_guard<std::mutex> lock(t->mutex);
            ++t->count;
        }
        t->ticked.notify_all();
    };
    obs_add_tick_callback(onTick, &ticks);
    {
        // The first call starts a tick; the second starts the next, so the first one is over.
        std::unique_lock<std::mutex> lock(ticks.mutex);
        // The predicate covers spurious wake-ups and ticks that came before the wait began. The
        // result is ignored: after a timeout the caller simply goes on.
        ticks.ticked.wait_for(lock, std::chrono::milliseconds(500),
                              [&] { return ticks.count >= 2; });
    }
    obs_remove_tick_callback(onTick, &ticks); // no call after this returns
}

namespace {

// Walks the registered filter or input types until libobs reports the end. Callers ask first, so
// an id that is not registered is refused before a source is made from it.
bool typeKnown(const char* id, bool filter)
{
    const char* t;
    for (size_t i = 0; filter ? obs_enum_filter_types(i, &t) : obs_enum_input_types(i, &t); ++i)
        if (strcmp(t, id) == 0)
            return true;
    return false;
}

// The type the caller created the source with, so a camera reports "dshow_input" and not
// "v4l2_input". Sources without that note report their libobs id. The text is copied into the
// string before the private settings are released.
std::string callerType(obs_source_t* src)
{
    OBSDataAutoRelease priv = obs_source_get_private_settings(src);
    const char* t = obs_data_get_string(priv, kTypeKey);
    return t && *t ? t : obs_source_get_id(src);
}

int layoutOf(obs_sceneitem_t* item)
{
    OBSDataAutoRelease priv = obs_sceneitem_get_private_settings(item);
    return static_cast<int>(obs_data_get_int(priv, kLayoutKey));
}

void itemSource(obs_sceneitem_t* item, uint32_t& cx, uint32_t& cy)
{
    obs_source_t* src = obs_sceneitem_get_source(item);
    cx = obs_source_get_width(src);
    cy = obs_source_get_height(src);
    obs_sceneitem_crop crop;
    obs_sceneitem_get_crop(item, &crop);
    // Compared before subtracting, since the values are unsigned and would wrap. A width of 1920
    // cropped by 100 and 200 gives 1620; cropped by 2000 in total it gives 0, which callers treat
    // as no size.
    cx = cx > uint32_t(crop.left + crop.right) ? cx - crop.left - crop.right : 0;
    cy = cy > uint32_t(crop.top + crop.bottom) ? cy - crop.top - crop.bottom : 0;
}

} // namespace

// Places an item from its stored layout, position and size (see vxmedia.h).
void applyItemLayout(obs_sceneitem_t* item)
{
    // Values that were not stored read as 0, so a new item starts at position 0,0 without a size
    // of its own.
    OBSDataAutoRelease priv = obs_sceneitem_get_private_settings(item);
    int layout = static_cast<int>(obs_data_get_int(priv, kLayoutKey));
    float x = static_cast<float>(obs_data_get_int(priv, kPosXKey));
    float y = static_cast<float>(obs_data_get_int(priv, kPosYKey));
    float w = static_cast<float>(obs_data_get_int(priv, kSizeWKey));
    float h = static_cast<float>(obs_data_get_int(priv, kSizeHKey));
    uint32_t cx, cy;
    canvasSize(cx, cy);

    // Holds back the item's transform until the matching end call, so the changes below take
    // effect together instead of one by one.
    obs_sceneitem_defer_update_begin(item);
    vec2 bounds, pos;
    // FIT uses the whole canvas as the box, and so does ABSOLUTE until a size is set. Otherwise
    // the stored size is the box.
    if (layout == VXMEDIA_LAYOUT_FIT || (layout == VXMEDIA_LAYOUT_ABSOLUTE && (w <= 0 || h <= 0))) {
        vec2_set(&bounds, float(cx), float(cy));
    } else {
        vec2_set(&bounds, w, h);
    }
    // The picture is scaled to fit inside the box with its proportions kept, and centred there. A
    // box without area cannot hold it, so the item then goes without bounds.
    if (bounds.x > 0 && bounds.y > 0) {
        obs_sceneitem_set_bounds_type(item, OBS_BOUNDS_SCALE_INNER);
        obs_sceneitem_set_bounds_alignment(item, OBS_ALIGN_CENTER);
        obs_sceneitem_set_bounds(item, &bounds);
    } else {
        obs_sceneitem_set_bounds_type(item, OBS_BOUNDS_NONE);
    }
    // For ABSOLUTE, x and y are the distance from the canvas centre to the item's centre: on a
    // 1280x720 canvas, 100,-50 puts the centre at 740,310. In other layouts they place the top
    // left corner.
    if (layout == VXMEDIA_LAYOUT_ABSOLUTE) {
        obs_sceneitem_set_alignment(item, OBS_ALIGN_CENTER);
        vec2_set(&pos, float(cx) / 2.0f + x, float(cy) / 2.0f + y);
    } else {
        obs_sceneitem_set_alignment(item, OBS_ALIGN_LEFT | OBS_ALIGN_TOP);
        vec2_set(&pos, x, y);
    }
    obs_sceneitem_set_pos(item, &pos);
    obs_sceneitem_defer_update_end(item);
}

// Boxes and centred positions depend on the canvas size, so they must be worked out again when it
// changes. The stored values stay as they are.
void refitAllItems()
{
    if (!st().scene)
        return;
    obs_scene_enum_items(
        st().scene,
        [](obs_scene_t*, obs_sceneitem_t* item, void*) {
            applyItemLayout(item);
            // True keeps the enumeration going to the next item.
            return true;
        },
        nullptr);
}

} // namespace vxm

using namespace vxm;

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

std::string compact(const Json::Value& v)
{
    Json::StreamWriterBuilder w;
    w["indentation"] = "";
    return Json::writeString(w, v);
}

// libobs hands out the item's own settings object, not a copy, so the value stays with the item
// after the reference is released. applyItemLayout reads it back from there.
void setItemInt(obs_sceneitem_t* item, const char* key, long long v)
{
    OBSDataAutoRelease priv = obs_sceneitem_get_private_settings(item);
    obs_data_set_int(priv, key, v);
}

} // namespace

extern "C" {

// Returns 0 when the source is in the scene, -1 when not started or an argument is missing, -2
// when the name belongs to another type, -3 when the type is unknown or creation fails, and -4
// when the scene refuses the item. The flag sets the visibility of a newly created source only.
int core_create_new_source(const char* type, const char* name, int flag)
{
    noteNewDrawing();
    State& s = st();
    Lock lock(s.mtx);
    if (!s.started || !s.scene || !type || !*type || !name || !*name)
        return -1;
    const char* linuxType = linuxTypeFor(type);
    OBSSourceAutoRelease existing = getSource(name);
    if (existing) {
        // Compares the types callers ask for, not the libobs ones: "watermark" and "image_source"
        // count as different although both are image sources.
        if (callerType(existing) != type)
            return -2;
        if (!obs_scene_find_source(s.scene, name) && !obs_scene_add(s.scene, existing))
            return -4;
        return 0;
    }
    if (!typeKnown(linuxType, false))
        return -3;
    OBSDataAutoRelease settings = obs_data_create();
    initialSettings(type, settings);
    OBSSourceAutoRelease src = obs_source_create(linuxType, name, settings, nullptr);
    if (!src || obs_obj_invalid(src)) {
        // Marked as removed, so that getSource no longer returns the failed source under this
        // name.
        if (src)
            obs_source_remove(src);
        return -3;
    }
    {
        OBSDataAutoRelease priv = obs_source_get_private_settings(src);
        obs_data_set_string(priv, kTypeKey, type);
    }
    // The scene takes its own reference to the source, so it lives on when src is released at the
    // end. The item is borrowed.
    obs_sceneitem_t* item = obs_scene_add(s.scene, src);
    if (!item) {
        obs_source_remove(src);
        return -4;
    }
    obs_sceneitem_set_visible(item, flag != 0);
    applyItemLayout(item);
    waitForWholeTick(); // the new item shows from the next tick on: its filters change after it
    keepCpuRgbLast(src);
    keepAudioTimeline(src);
    return 0;
}

bool core_source_exist(const char* name)
{
    Lock lock(st().mtx);
    OBSSourceAutoRelease src = getSource(name);
    return src != nullptr;
}

bool core_source_remove(const char* name)
{
    State& s = st();
    Lock lock(s.mtx);
    // The scene is itself a source that can be found by name, and removing it here would take
    // everything in it along.
    if (name && strcmp(name, kSceneName) == 0)
        return false;
    OBSSourceAutoRelease src = getSource(name);
    if (!src)
        return false;
    // Drop every item of it, then the source itself.
    for (int i = 0; i < 64; ++i) {
        // A source can have several items and each lookup yields one of them, so the search is
        // repeated. The limit of 64 ends the loop even if an item were found again and again.
        obs_sceneitem_t* item = findItem(name);
        if (!item)
            break;
        obs_sceneitem_remove(item);
    }
    // From here on getSource treats the name as free even if libobs still holds the source, so
    // ensureMicrophone can create its own source under it at once.
    obs_source_remove(src);
    return true;
}

const char* core_get_source_from_scene(const char* scene)
{
    static thread_local std::string buf;
    State& s = st();
    Lock lock(s.mtx);
    if (!s.started || !s.scene || !scene || strcmp(scene, kSceneName) != 0)
        return nullptr;
    // The result looks like {"sources_list":[{"id":"dshow_input","name":"camera"}]}, with the
    // caller's type as id. An empty scene gives an empty array.
    Json::Value list(Json::arrayValue);
    obs_scene_enum_items(
        s.scene,
        [](obs_scene_t*, obs_sceneitem_t* item, void* param) {
            obs_source_t* src = obs_sceneitem_get_source(item);
            Json::Value e;
            e["id"] = callerType(src);
            e["name"] = obs_source_get_name(src);
            static_cast<Json::Value*>(param)->append(e);
            return true;
        },
        &list);
    Json::Value root;
    root["sources_list"] = list;
    return keep(buf, compact(root));
}

const char* core_get_source_settings(const char* name)
{
    static thread_local std::string buf;
    Lock lock(st().mtx);
    OBSSourceAutoRelease src = getSource(name);
    if (!src)
        return nullptr;
    OBSDataAutoRelease settings = obs_source_get_settings(src);
    OBSDataAutoRelease mapped = settingsFromLinux(obs_source_get_id(src), settings);
    // This text belongs to `mapped`, so keep must copy it before the function returns.
    const char* json = obs_data_get_json(mapped);
    return keep(buf, json ? json : "{}");
}

bool core_set_source_settings(const char* name, const char* json, const char*)
{
    noteNewDrawing();
    Lock lock(st().mtx);
    OBSSourceAutoRelease src = getSource(name);
    if (!src || !json)
        return false;
    OBSDataAutoRelease in = obs_data_create_from_json(json);
    if (!in)
        return false;
    OBSDataAutoRelease mapped = settingsToLinux(obs_source_get_id(src), in);
    obs_source_update(src, mapped);
    return true;
}

bool core_obs_button_clicked(const char* name, const char* property, const char*)
{
    Lock lock(st().mtx);
    OBSSourceAutoRelease src = getSource(name);
    if (!src || !property)
        return false;
    obs_properties_t* props = obs_source_properties(src);
    bool ok = false;
    obs_property_t* p = props ? obs_properties_get(props, property) : nullptr;
    // The property belongs to props, so the click has to happen before props is destroyed. The
    // result is whatever the button's own callback returns.
    if (p && obs_property_get_type(p) == OBS_PROPERTY_BUTTON)
        ok = obs_property_button_clicked(p, src);
    else
        // Linux capture drivers bring no settings dialog of their own (the camera's
        // "video_config" on Windows): nothing opens.
        blog(LOG_INFO, "vxmedia: source '%s' has no settings dialog '%s' on this system", name,
             property);
    obs_properties_destroy(props);
    return ok;
}

void core_sceneitem_set_info(const char* name, int layout)
{
    Lock lock(st().mtx);
    obs_sceneitem_t* item = findItem(name);
    if (!item || (layout != VXMEDIA_LAYOUT_FIT && layout != VXMEDIA_LAYOUT_ABSOLUTE))
        return;
    // Stored first, because applyItemLayout works from the stored values, as refitAllItems does
    // later.
    setItemInt(item, kLayoutKey, layout);
    applyItemLayout(item);
}

void core_set_source_size(const char* name, int width, int height)
{
    Lock lock(st().mtx);
    obs_sceneitem_t* item = findItem(name);
    // Zero is allowed and means no size of its own: an ABSOLUTE item then gets the whole canvas as
    // its box.
    if (!item || width < 0 || height < 0)
        return;
    setItemInt(item, kSizeWKey, width);
    setItemInt(item, kSizeHKey, height);
    applyItemLayout(item);
}

bool core_set_source_pos(const char* name, int x, int y)
{
    Lock lock(st().mtx);
    obs_sceneitem_t* item = findItem(name);
    if (!item)
        return false;
    // Negative values are valid, since in the ABSOLUTE layout they lie left of or above the canvas
    // centre.
    setItemInt(item, kPosXKey, x);
    setItemInt(item, kPosYKey, y);
    applyItemLayout(item);
    return true;
}

bool core_set_source_order(const char* name, int order)
{
    Lock lock(st().mtx);
    obs_sceneitem_t* item = findItem(name);
    // The movements are consecutive enum values from MOVE_UP to MOVE_BOTTOM, so this range check
    // makes the cast below valid.
    if (!item || order < OBS_ORDER_MOVE_UP || order > OBS_ORDER_MOVE_BOTTOM)
        return false;
    obs_sceneitem_set_order(item, static_cast<obs_order_movement>(order));
    return true;
}

void core_set_source_crop(const char* name, int left, int top, int right, int bottom)
{
    Lock lock(st().mtx);
    obs_sceneitem_t* item = findItem(name);
    if (!item)
        return;
    // Negative edges become 0. The crop counts in source pixels, before scaling, and an item with
    // a box has its remaining picture fitted into the same box.
    obs_sceneitem_crop crop = {std::max(left, 0), std::max(top, 0), std::max(right, 0),
                               std::max(bottom, 0)};
    obs_sceneitem_set_crop(item, &crop);
}

void core_set_source_crop_pos(const char* name, int left, int top, int right, int bottom, int x,
                              int y)
{
    Lock lock(st().mtx);
    // Both calls take the lock again, which the recursive mutex permits. Holding it here keeps
    // other calls from coming between the crop and the move.
    core_set_source_crop(name, left, top, right, bottom);
    core_set_source_pos(name, x, y);
}

// The item's visible picture in output pixels: its content fitted into its box, or the box itself
// while the source has no size yet.
void core_get_source_region(const char* name, float* x, float* y, float* width, float* height)
{
    Lock lock(st().mtx);
    obs_sceneitem_t* item = findItem(name);
    // Without an item the caller's variables are left untouched, so they should be set beforehand.
    if (!item)
        return;
    uint32_t cx, cy;
    itemSource(item, cx, cy);
    vec2 pos, scale;
    obs_sceneitem_get_pos(item, &pos);
    obs_sceneitem_get_scale(item, &scale);
    uint32_t align = obs_sceneitem_get_alignment(item);
    float w, h, ox = 0, oy = 0;
    if (obs_sceneitem_get_bounds_type(item) != OBS_BOUNDS_NONE) {
        vec2 b;
        obs_sceneitem_get_bounds(item, &b);
        float bw = b.x, bh = b.y;
        w = bw;
        h = bh;
        // A 640x480 picture in a 1280x720 box gives k = min(2, 1.5) = 1.5, so it is 960x720 and
        // starts 160 pixels from the box's left edge. This mirrors the bounds type and centring
        // that applyItemLayout sets.
        if (cx && cy) {
            float k = std::min(bw / float(cx), bh / float(cy));
            w = float(cx) * k;
            h = float(cy) * k;
            ox = (bw - w) / 2.0f;
            oy = (bh - h) / 2.0f;
        }
        // The box is anchored by the item's alignment.
        float bx = (align & OBS_ALIGN_LEFT)    ? pos.x
                   : (align & OBS_ALIGN_RIGHT) ? pos.x - bw
                                               : pos.x - bw / 2.0f;
        float by = (align & OBS_ALIGN_TOP)      ? pos.y
                   : (align & OBS_ALIGN_BOTTOM) ? pos.y - bh
                                                : pos.y - bh / 2.0f;
        // The offsets so far were inside the box; adding the box's corner makes them canvas
        // positions.
        ox += bx;
        oy += by;
    } else {
        // A negative scale mirrors the picture, while its size stays positive.
        w = float(cx) * std::fabs(scale.x);
        h = float(cy) * std::fabs(scale.y);
        ox = (align & OBS_ALIGN_LEFT)    ? pos.x
             : (align & OBS_ALIGN_RIGHT) ? pos.x - w
                                         : pos.x - w / 2.0f;
        oy = (align & OBS_ALIGN_TOP)      ? pos.y
             : (align & OBS_ALIGN_BOTTOM) ? pos.y - h
                                          : pos.y - h / 2.0f;
    }
    if (x)
        *x = ox;
    if (y)
        *y = oy;
    if (width)
        *width = w;
    if (height)
        *height = h;
}

bool core_get_source_scale(const char* name, float* x_scale, float* y_scale)
{
    Lock lock(st().mtx);
    obs_sceneitem_t* item = findItem(name);
    if (!item)
        return false;
    // This is the item's own factor. core_get_source_region uses it only for an item without a
    // box, so for a fitted item it does not tell the visible size.
    vec2 scale;
    obs_sceneitem_get_scale(item, &scale);
    if (x_scale)
        *x_scale = scale.x;
    if (y_scale)
        *y_scale = scale.y;
    return true;
}

bool core_set_source_scale(const char* name, float x_scale, float y_scale)
{
    Lock lock(st().mtx);
    obs_sceneitem_t* item = findItem(name);
    // Zero would make the picture vanish, and NaN or infinity would spoil the transform. Negative
    // factors are accepted and mirror the picture.
    if (!item || !std::isfinite(x_scale) || !std::isfinite(y_scale) || x_scale == 0.0f ||
        y_scale == 0.0f)
        return false;
    vec2 scale;
    vec2_set(&scale, x_scale, y_scale);
    obs_sceneitem_set_scale(item, &scale);
    return true;
}

bool core_filter_enabled(const char* source, const char* filter)
{
    Lock lock(st().mtx);
    OBSSourceAutoRelease src = getSource(source);
    if (!src || !filter)
        return false;
    OBSSourceAutoRelease f = obs_source_get_filter_by_name(src, filter);
    // Tells whether the source has a filter of this name; the filter's own enabled state is not
    // looked at.
    return f != nullptr;
}

bool core_source_filter_add(const char* source, const char* filter, const char* settings)
{
    noteNewDrawing();
    Lock lock(st().mtx);
    OBSSourceAutoRelease src = getSource(source);
    if (!src || !filter || !*filter)
        return false;
    // Missing or empty settings give the filter its defaults, while text that is not valid JSON
    // makes the call fail.
    OBSDataAutoRelease data =
        settings && *settings ? obs_data_create_from_json(settings) : obs_data_create();
    if (!data)
        return false;
    // The filter's type id also serves as its name, so adding the same type a second time updates
    // the existing filter. The chain itself does not change then, and no tick has to pass.
    OBSSourceAutoRelease existing = obs_source_get_filter_by_name(src, filter);
    if (existing) {
        obs_source_update(existing, data);
        return true;
    }
    if (!typeKnown(filter, true))
        return false;
    OBSSourceAutoRelease f = obs_source_create_private(filter, filter, data);
    if (!f || obs_obj_invalid(f))
        return false;
    waitForWholeTick();
    obs_source_filter_add(src, f);
    // The new filter may now sit behind the CPU colour conversion, which has to come last, so its
    // place is checked again.
    keepCpuRgbLast(src);
    return true;
}

bool core_source_filter_remove(const char* source, const char* filter)
{
    Lock lock(st().mtx);
    OBSSourceAutoRelease src = getSource(source);
    if (!src || !filter)
        return false;
    obs_source_t* f = obs_source_get_filter_by_name(src, filter);
    if (!f)
        return false;
    // Shows when the filter is gone without keeping it alive. The loop below checks it every 5 ms,
    // up to 200 times, so it waits about a second at most.
    obs_weak_source_t* weak = obs_source_get_weak_source(f);
    waitForWholeTick();
    obs_source_filter_remove(src, f);
    // This reference has to go before the loop, or the weak one could not expire.
    obs_source_release(f);
    // libobs destroys a removed filter later, on its destruction thread. A plug-in that keeps
    // per-filter state (the co-host filter takes one instance at a time) would refuse a filter
    // added again right away, so the removal waits, bounded, until the old one is gone.
    // The last reference may still be held for a frame by the video thread; once it is dropped,
    // the destroy is queued, so wait for the queue after the reference has gone.
    for (int i = 0; i < 200 && !obs_weak_source_expired(weak); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    obs_weak_source_release(weak);
    obs_wait_for_destroy_queue();
    return true;
}

float core_get_source_volume(const char* name)
{
    Lock lock(st().mtx);
    OBSSourceAutoRelease src = getSource(name);
    // An unknown source reads as 0, the same as a silent one.
    return src ? obs_source_get_volume(src) : 0.0f;
}

bool core_set_source_volume(const char* name, float volume)
{
    Lock lock(st().mtx);
    OBSSourceAutoRelease src = getSource(name);
    // NaN is refused here because the clamp below would let it through. Finite values are limited,
    // so 1.5 is set as 1 and a source cannot be amplified.
    if (!src || !std::isfinite(volume))
        return false;
    obs_source_set_volume(src, std::clamp(volume, 0.0f, 1.0f));
    return true;
}

bool core_source_visible(const char* name)
{
    Lock lock(st().mtx);
    obs_sceneitem_t* item = findItem(name);
    // False for a hidden item and for a missing one alike.
    return item && obs_sceneitem_visible(item);
}

bool core_set_source_visible(const char* name, bool visible)
{
    Lock lock(st().mtx);
    obs_sceneitem_t* item = findItem(name);
    if (!item)
        return false;
    // Visibility belongs to the scene item, not the source. This returns without waiting for a
    // tick, as the functions that change filters do that wait themselves.
    obs_sceneitem_set_visible(item, visible);
    return true;
}

} // extern "C"
