// Camera pictures turned to RGB on the CPU under a software renderer.
//
// libobs turns every YUV picture of an asynchronous source (camera, media, co-host picture) into
// RGB with a render pass of the picture's full size before it draws the picture into the scene.
// On Mesa's llvmpipe that pass costs more than the rest of the scene put together; libobs's
// swscale-based converter does the same work in a fraction of the time. So on a software
// renderer every asynchronous video source in the scene gets the private filter "vx_cpu_rgb",
// which hands libobs the picture as BGRX, which it uploads and draws without a conversion pass.
// The filter keeps the last place in the source's filter chain, so other filters (the co-host
// filter) still see the camera's own picture.
#include "vxmedia_internal.h"

#include <media-io/video-scaler.h>

#include <cmath>
#include <cstring>

namespace vxm {

namespace {

struct CpuRgb
{
    obs_source_t* self = nullptr;
    video_scaler_t* scaler = nullptr;
    video_scale_info from = {};
    obs_source_frame* out = nullptr; // reused for every picture
};

bool convertible(video_format f)
{
    switch (f) {
    case VIDEO_FORMAT_I420:
    case VIDEO_FORMAT_NV12:
    case VIDEO_FORMAT_YVYU:
    case VIDEO_FORMAT_YUY2:
    case VIDEO_FORMAT_UYVY:
    case VIDEO_FORMAT_I444:
    case VIDEO_FORMAT_I422:
        return true;
    default:
        return false;
    }
}

// The colour space a source described its picture in, found from the matrix it sent (the frame
// carries only that); VIDEO_CS_DEFAULT when it is none of the usual ones.
video_colorspace colourSpaceOf(const obs_source_frame* frame)
{
    const video_range_type range = frame->full_range ? VIDEO_RANGE_FULL : VIDEO_RANGE_PARTIAL;
    for (video_colorspace cs : {VIDEO_CS_709, VIDEO_CS_601}) {
        float matrix[16], lo[3], hi[3];
        if (!video_format_get_parameters(cs, range, matrix, lo, hi))
            continue;
        bool same = true;
        for (int i = 0; i < 16 && same; ++i)
            same = std::fabs(matrix[i] - frame->color_matrix[i]) < 1e-3f;
        if (same)
            return cs;
    }
    return VIDEO_CS_DEFAULT;
}

void dropScaler(CpuRgb* f)
{
    if (f->scaler)
        video_scaler_destroy(f->scaler);
    f->scaler = nullptr;
    obs_source_frame_destroy(f->out);
    f->out = nullptr;
    f->from = {};
}

obs_source_frame* convert(void* data, obs_source_frame* frame)
{
    auto* f = static_cast<CpuRgb*>(data);
    if (!frame || !convertible(frame->format) || !frame->width || !frame->height)
        return frame;
    const video_colorspace cs = colourSpaceOf(frame);
    if (cs == VIDEO_CS_DEFAULT)
        return frame; // an unusual matrix: libobs's own pass draws it as sent
    video_scale_info from = {};
    from.format = frame->format;
    from.width = frame->width;
    from.height = frame->height;
    from.range = frame->full_range ? VIDEO_RANGE_FULL : VIDEO_RANGE_PARTIAL;
    from.colorspace = cs;
    if (!f->scaler || memcmp(&from, &f->from, sizeof from) != 0) {
        dropScaler(f);
        video_scale_info to = from;
        to.format = VIDEO_FORMAT_BGRX;
        to.range = VIDEO_RANGE_FULL;
        if (video_scaler_create(&f->scaler, &to, &from, VIDEO_SCALE_POINT) !=
            VIDEO_SCALER_SUCCESS) {
            blog(LOG_WARNING, "vxmedia: no CPU conversion for format %d at %ux%u",
                 static_cast<int>(frame->format), frame->width, frame->height);
            f->scaler = nullptr;
            return frame;
        }
        f->from = from;
        f->out = obs_source_frame_create(VIDEO_FORMAT_BGRX, frame->width, frame->height);
    }
    if (!video_scaler_scale(f->scaler, f->out->data, f->out->linesize, frame->data,
                            frame->linesize))
        return frame;
    obs_source_frame* out = f->out;
    out->timestamp = frame->timestamp;
    out->flip = frame->flip;
    out->flags = frame->flags;
    out->full_range = true;
    out->trc = frame->trc;
    out->max_luminance = frame->max_luminance;
    // libobs releases the frame a filter returns as if it were its own: the count keeps this
    // one alive for the next picture. The source's own frame goes back to its cache here.
    out->refs = 2;
    obs_source_release_frame(obs_filter_get_parent(f->self), frame);
    return out;
}

obs_source_info makeInfo()
{
    obs_source_info info = {};
    info.id = kCpuRgbFilter;
    info.type = OBS_SOURCE_TYPE_FILTER;
    info.output_flags = OBS_SOURCE_ASYNC_VIDEO | OBS_SOURCE_CAP_DISABLED;
    info.get_name = [](void*) { return "CPU RGB"; };
    info.create = [](obs_data_t*, obs_source_t* self) -> void* {
        auto* f = new CpuRgb;
        f->self = self;
        return f;
    };
    info.destroy = [](void* data) {
        auto* f = static_cast<CpuRgb*>(data);
        dropScaler(f);
        delete f;
    };
    info.filter_video = convert;
    return info;
}

} // namespace

void registerCpuRgbFilter()
{
    static const obs_source_info info = makeInfo();
    obs_register_source(&info);
}

void keepCpuRgbLast(obs_source_t* source)
{
    if (!source || !(obs_source_get_output_flags(source) & OBS_SOURCE_ASYNC_VIDEO))
        return;
    OBSSourceAutoRelease mine = obs_source_get_filter_by_name(source, kCpuRgbFilter);
    if (!softwareRenderer()) {
        if (mine)
            obs_source_filter_remove(source, mine);
        return;
    }
    if (!mine) {
        mine = obs_source_create_private(kCpuRgbFilter, kCpuRgbFilter, nullptr);
        if (!mine)
            return;
        obs_source_filter_add(source, mine);
    }
    // The bottom of the filter list is the last to see a picture.
    obs_source_filter_set_order(source, mine, OBS_ORDER_MOVE_BOTTOM);
}

} // namespace vxm
