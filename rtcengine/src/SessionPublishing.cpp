// ChannelSession's publishing: the sending pipeline, its offer to the room, and the capture
// thread that asks the video observer for pictures.
#include "ChannelSession.h"

#include <cstring>

#include <gst/app/gstappsrc.h>
#include <gst/video/video.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include "JanusSignal.h"
#include "SessionCommon.h"
#include "WebRtcPeer.h"

namespace vxrtc {

using agora::media::IVideoFrameObserver;
using agora::rtc::IRtcEngineEventHandler;

namespace {

// Pad probe that adds a passing buffer's size to the counter handed in as data. It runs on a
// GStreamer streaming thread, so the counter has to be atomic.
GstPadProbeReturn countBytes(GstPad*, GstPadProbeInfo* info, gpointer data)
{
    if (GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info)) {
        *static_cast<std::atomic<uint64_t>*>(data) += gst_buffer_get_size(buffer);
    }
    // OK lets the packet travel on; the probe only measures.
    return GST_PAD_PROBE_OK;
}

} // namespace

// Builds the sending pipeline, then goes through three asynchronous steps: local offer, publish
// request, remote answer. mPublishing turns true only after the last one, and until then
// captureLoop asks the observer for nothing. retry() calls this again after publishLost, so it has
// to work with a fresh pipeline each time.
void ChannelSession::startPublishing()
{
    if (mStop.load()) {
        return; // leaving: the shutdown is queued
    }
    const int width = mShared->width.load();
    const int height = mShared->height.load();
    const int fps = mShared->frameRate.load();
    int kbps = mShared->bitrateKbps.load();
    // Unset, negative or excessive rates all become the ceiling: 0 and 2000 both give 850, while
    // 500 stays. The encoder takes bits per second, so 500 is written as 500000 below.
    kbps = kbps <= 0 || kbps > kMaxBitrateKbps ? kMaxBitrateKbps : kbps;
    // The SSRC goes into the offer: Janus drops RTP of SSRCs it was not told about.
    const std::string ssrc = std::to_string(g_random_int_range(1, G_MAXINT32));
    // One encoder thread: with more, libvpx's real-time mode drops most pictures here.
    const std::string description =
        "appsrc name=src is-live=true format=time do-timestamp=true max-buffers=2 "
        "caps=video/x-raw,format=I420,width=" +
        std::to_string(width) + ",height=" + std::to_string(height) +
        ",framerate=" + std::to_string(fps) +
        "/1 ! queue max-size-buffers=2 max-size-bytes=0 max-size-time=0 leaky=downstream "
        "! vp8enc deadline=1 cpu-used=8 end-usage=cbr target-bitrate=" +
        std::to_string(kbps * 1000) +
        " keyframe-max-dist=45 lag-in-frames=0 error-resilient=default "
        "! rtpvp8pay name=pay pt=96 mtu=1200 picture-id-mode=15-bit ssrc=" +
        ssrc +
        " ! "
        "application/x-rtp,media=video,encoding-name=VP8,payload=96,clock-rate=90000,ssrc=(uint)" +
        ssrc +
        " "
        "! webrtcbin name=rtc bundle-policy=max-bundle" +
        (mSoundOn.load() ? publisherSoundBranch(std::to_string(g_random_int_range(1, G_MAXINT32)))
                         : std::string());
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    if (!pipeline) {
        fail(agora::rtc::ERR_NOT_SUPPORTED,
             std::string("cannot build the sending pipeline: ") + (error ? error->message : ""));
        g_clear_error(&error);
        return;
    }
    // gst_parse_launch can return a pipeline and still set an error for a recoverable problem, so
    // the error is released on success too.
    g_clear_error(&error);
    mPublisher = std::make_shared<WebRtcPeer>(mContext, pipeline, mConfig.iceAddresses);
    mPublisher->setRemoteReportDelay(mConfig.remoteReportDelayMs);
    mPublisherUp = false; // a new connection: up once the server says so
    // The lookup returns a reference of its own, which mAppsrc holds beyond this function.
    GstElement* appsrc = gst_bin_get_by_name(GST_BIN(pipeline), "src");
    // Old pictures go when the encoder falls behind; the capture thread never waits.
    gst_app_src_set_leaky_type(GST_APP_SRC(appsrc), GST_APP_LEAKY_TYPE_DOWNSTREAM);
    if (GstElement* pay = gst_bin_get_by_name(GST_BIN(pipeline), "pay")) {
        GstPad* pad = gst_element_get_static_pad(pay, "src");
        // Placed behind the payloader, the probe sees RTP packets with their headers but before
        // webrtcbin encrypts them. The probe stays on the pad after the references below are
        // dropped, and it writes to mTxBytes for as long as the pipeline streams, so the session
        // must outlive that.
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, countBytes, &mTxBytes, nullptr);
        gst_object_unref(pad);
        gst_object_unref(pay);
    }
    // Null when the description has no element of that name, as with sound off; mSoundAppsrc is
    // then null as well.
    GstElement* soundsrc = gst_bin_get_by_name(GST_BIN(pipeline), "soundsrc");
    if (soundsrc) {
        gst_app_src_set_leaky_type(GST_APP_SRC(soundsrc), GST_APP_LEAKY_TYPE_DOWNSTREAM);
    }
    // Directions must be set before createOffer, since the offer states them. Send-only keeps the
    // server from being offered a way to send media back on this connection.
    GArray* transceivers = nullptr;
    g_signal_emit_by_name(mPublisher->webrtc(), "get-transceivers", &transceivers);
    for (guint i = 0; transceivers && i < transceivers->len; ++i) {
        g_object_set(g_array_index(transceivers, GstWebRTCRTPTransceiver*, i), "direction",
                     GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, nullptr);
    }
    if (transceivers) {
        g_array_unref(transceivers);
    }
    {
        // captureLoop reads mAppsrc on its own thread under this mutex.
        std::lock_guard<std::mutex> lock(mPublishMutex);
        mAppsrc = appsrc;
        mSoundAppsrc = soundsrc;
    }
    if (!mPublisher->play()) {
        fail(agora::rtc::ERR_NOT_SUPPORTED, "cannot start the sending pipeline");
        return;
    }
    // The callbacks below may run after the session has gone, so they hold it weakly. Each one
    // also tests mShutDown, because a session can be shut down while something still keeps it
    // alive.
    std::weak_ptr<ChannelSession> weak = shared_from_this();
    mPublisher->createOffer(kGatherMs, [weak](bool ok, const std::string& sdp) {
        auto self = weak.lock();
        if (!self || self->mShutDown) {
            return;
        }
        // On failure the second argument carries the reason instead of a description.
        if (!ok) {
            self->fail(agora::rtc::ERR_FAILED, "cannot make the sending offer: " + sdp);
            return;
        }
        Json::Value body;
        body["request"] = "publish";
        if (self->mSoundOn.load()) {
            body["audiocodec"] = "opus";
        }
        self->mSignal->message(
            self->mPublisherHandle, body, sessionDescription("offer", sdp), kMediaRequestMs,
            [weak](bool ok, const Json::Value& reply, const std::string& why) {
                auto self = weak.lock();
                // The publisher may have been stopped while the request was under way, for
                // instance by publishLost.
                if (!self || self->mShutDown || !self->mPublisher) {
                    return;
                }
                const Json::Value& jsep = reply["jsep"];
                // A reply without a jsep yields null values here, and a null type reads as an
                // empty string, so it ends as a refusal.
                if (!ok || jsep["type"].asString() != "answer" || !jsep["sdp"].isString()) {
                    self->fail(agora::rtc::ERR_FAILED,
                               "channel server refused our pictures: " + why);
                    return;
                }
                self->mPublisher->setRemote("answer", jsep["sdp"].asString(), [weak](bool ok) {
                    auto self = weak.lock();
                    if (!self || self->mShutDown) {
                        return;
                    }
                    if (!ok) {
                        self->fail(agora::rtc::ERR_FAILED,
                                   "unusable answer from the channel server");
                        return;
                    }
                    // The server may have reported the connection up already (webrtcup can
                    // come before this report on a busy machine): that stays.
                    self->mPublishing = true;
                    // Deadline for the connection to come up. tick() calls publishLost if
                    // mPublisherUp is still false after it.
                    self->mPublisherUpBy = monotonicMs() + self->mConfig.recovery.stallMs;
                });
            });
    });
}

// Each turn waits for its time slot, asks the observer for one picture, checks and copies it, then
// pushes it into the pipeline. A turn that cannot deliver skips to the next slot, and only mStop
// ends the loop.
void ChannelSession::captureLoop()
{
    std::vector<uint8_t> planes;
    GstCaps* caps = nullptr;
    int capsWidth = 0, capsHeight = 0, capsRate = 0;
    auto next = std::chrono::steady_clock::now();
    while (!mStop.load()) {
        int fps = mShared->frameRate.load();
        // The lower bound also prevents a division by zero below.
        fps = fps < 1 ? 1 : (fps > 60 ? 60 : fps);
        // Counting from the previous slot rather than from now keeps processing time out of the
        // rate: at 15 fps slots lie 66666 microseconds apart.
        next += std::chrono::microseconds(1000000 / fps);
        {
            std::unique_lock<std::mutex> lock(mWakeMutex);
            // Only mStop ends the wait early; the predicate makes spurious wakeups harmless.
            mWake.wait_until(lock, next, [this] { return mStop.load(); });
        }
        auto now = std::chrono::steady_clock::now();
        if (next < now) {
            next = now; // fell behind: do not burst
        }
        if (mStop.load() || !mPublishing.load()) {
            continue;
        }
        IVideoFrameObserver* observer = mShared->video();
        if (!observer) {
            continue;
        }
        const int width = mShared->width.load();
        const int height = mShared->height.load();
        const int cw = (width + 1) / 2;
        const int ch = (height + 1) / 2;
        // Zeroed every turn, so nothing of the previous picture remains where the observer writes
        // nothing.
        planes.assign(packedI420Size(width, height), 0);
        IVideoFrameObserver::VideoFrame frame =
            packedI420Frame(planes.data(), width, height, monotonicMs());
        if (!observer->onCaptureVideoFrame(frame)) {
            continue;
        }
        // Pack row by row with the strides the observer left, reading only our own planes.
        uint8_t* const yPlane = planes.data();
        uint8_t* const uPlane = yPlane + static_cast<size_t>(width) * height;
        uint8_t* const vPlane = uPlane + static_cast<size_t>(cw) * ch;
        struct Plane
        {
            const uint8_t* data;
            size_t capacity;
            int stride, w, h;
        } layout[3] = {{yPlane, static_cast<size_t>(width) * height, frame.yStride, width, height},
                       {uPlane, static_cast<size_t>(cw) * ch, frame.uStride, cw, ch},
                       {vPlane, static_cast<size_t>(cw) * ch, frame.vStride, cw, ch}};
        bool fits = true;
        for (const Plane& plane : layout) {
            // The last row needs only its width, not a full stride. At 640x480 a Y stride of 640
            // needs 640 * 479 + 640 = 307200 bytes, exactly the capacity; 704 would need 337856
            // and the picture is dropped. The sign is tested first because a negative stride would
            // turn huge in the cast.
            fits = fits && plane.stride > 0 &&
                   static_cast<size_t>(plane.stride) * (plane.h - 1) + plane.w <= plane.capacity;
        }
        if (!fits) {
            continue;
        }
        // GStreamer's I420 rows are padded (to 4 bytes for odd sizes): lay the planes out its way.
        GstVideoInfo info;
        gst_video_info_set_format(&info, GST_VIDEO_FORMAT_I420, width, height);
        GstBuffer* buffer = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&info), nullptr);
        GstMapInfo map;
        if (!buffer || !gst_buffer_map(buffer, &map, GST_MAP_WRITE)) {
            if (buffer) {
                gst_buffer_unref(buffer);
            }
            continue;
        }
        // Source and target strides differ: at width 5, packed rows of 5 and 3 bytes go into rows
        // of 8 and 4.
        for (int p = 0; p < 3; ++p) {
            const Plane& plane = layout[p];
            uint8_t* out = map.data + GST_VIDEO_INFO_PLANE_OFFSET(&info, p);
            const int stride = GST_VIDEO_INFO_PLANE_STRIDE(&info, p);
            for (int row = 0; row < plane.h; ++row) {
                memcpy(out + static_cast<size_t>(row) * stride,
                       plane.data + static_cast<size_t>(row) * plane.stride, plane.w);
            }
        }
        gst_buffer_unmap(buffer, &map);
        // Taken only after the observer call and the copy, so neither holds up startPublishing. It
        // is held through the push, so mAppsrc cannot change between the test and its use.
        std::lock_guard<std::mutex> lock(mPublishMutex);
        // The pipeline may have gone since mPublishing was tested; the buffer is still ours to
        // release.
        if (!mAppsrc) {
            gst_buffer_unref(buffer);
            continue;
        }
        // New caps must reach the source before the first buffer of the new size, or that buffer
        // would be read with the old layout.
        if (!caps || capsWidth != width || capsHeight != height || capsRate != fps) {
            if (caps) {
                gst_caps_unref(caps);
            }
            caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "I420", "width",
                                       G_TYPE_INT, width, "height", G_TYPE_INT, height, "framerate",
                                       GST_TYPE_FRACTION, fps, 1, nullptr);
            capsWidth = width;
            capsHeight = height;
            capsRate = fps;
            gst_app_src_set_caps(GST_APP_SRC(mAppsrc), caps);
        }
        // The push takes over the buffer's reference, so there is no unref here.
        gst_app_src_push_buffer(GST_APP_SRC(mAppsrc), buffer);
        // tick() compares this with the server's reports to tell a broken connection from a camera
        // that delivers nothing.
        mLastPushAt = monotonicMs();
    }
    // The source holds its own reference to the caps; this one belongs to the loop.
    if (caps) {
        gst_caps_unref(caps);
    }
}

} // namespace vxrtc
