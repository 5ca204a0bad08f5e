#include "ChannelSession.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gst/video/video.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include "JanusSignal.h"
#include "MediaSetup.h"
#include "WebRtcPeer.h"

namespace vxrtc {

using agora::media::IVideoFrameObserver;
using agora::rtc::IRtcEngineEventHandler;

namespace {

// Threads of engines released without waiting; the library waits for them before it goes.
std::mutex gLiveMutex;
std::condition_variable gLiveChanged;
int gLiveThreads = 0;
std::vector<std::weak_ptr<ChannelSession>> gSessions; // under gLiveMutex

struct UnloadDrain
{
    ~UnloadDrain() { ChannelSession::drainThreads(3000); }
} gUnloadDrain;

constexpr int kRequestMs = 5000;
// A cold plug-in registry scan on a busy machine.
constexpr int kMediaSetupMs = 60000;
constexpr int kMediaRequestMs = 10000;
constexpr int kGatherMs = 3000;
// Janus VideoRoom error codes we act on.
constexpr int kNoSuchRoom = 426;
constexpr int kRoomExists = 427;
constexpr int kIdExists = 436;
// Rounds of creating, checking and joining the channel's room before giving up (a room may go
// between the check and the join).
constexpr int kRoomRounds = 3;
// User ids noted as claimed twice; beyond that no member is shown at all.
constexpr size_t kMaxContested = 1024;
// Encoder bit rate ceiling: pictures stay under 1 Mbit/s on the wire with RTP and SRTP.
constexpr int kMaxBitrateKbps = 850;

int64_t monotonicMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

size_t packedI420Size(int width, int height)
{
    const size_t cw = static_cast<size_t>(width + 1) / 2;
    const size_t ch = static_cast<size_t>(height + 1) / 2;
    return static_cast<size_t>(width) * height + 2 * cw * ch;
}

// A 4:2:0 frame over one packed buffer (Y, then U, then V, rows without padding): the form in
// which pictures are captured and handed to the renderer.
IVideoFrameObserver::VideoFrame packedI420Frame(uint8_t* data, int width, int height,
                                                int64_t renderTimeMs)
{
    const int cw = (width + 1) / 2;
    const int ch = (height + 1) / 2;
    IVideoFrameObserver::VideoFrame frame;
    frame.type = IVideoFrameObserver::FRAME_TYPE_YUV420;
    frame.width = width;
    frame.height = height;
    frame.yStride = width;
    frame.uStride = cw;
    frame.vStride = cw;
    frame.yBuffer = data;
    frame.uBuffer = data + static_cast<size_t>(width) * height;
    frame.vBuffer = data + static_cast<size_t>(width) * height + static_cast<size_t>(cw) * ch;
    frame.renderTimeMs = renderTimeMs;
    return frame;
}

uint64_t idOf(const Json::Value& value)
{
    return value.isUInt64() ? value.asUInt64() : 0;
}

int errorCodeOf(const Json::Value& message)
{
    const Json::Value& code = message["plugindata"]["data"]["error_code"];
    return code.isInt() ? code.asInt() : 0;
}

// RTP of one member before the depayloader: frames (up to the marker) larger than the limit
// are dropped whole, so the depayloader never gathers more than that.
GstPadProbeReturn limitRtpFrame(GstPad*, GstPadProbeInfo* info, gpointer data)
{
    auto* slot = static_cast<ChannelSession::Slot*>(data);
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (!buffer || !gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) {
        return GST_PAD_PROBE_DROP;
    }
    const size_t payload = gst_rtp_buffer_get_payload_len(&rtp);
    const bool marker = gst_rtp_buffer_get_marker(&rtp);
    gst_rtp_buffer_unmap(&rtp);
    slot->receivedBytes += gst_buffer_get_size(buffer);
    slot->frameBytes += payload;
    if (slot->frameBytes > kMaxEncodedFrame) {
        slot->dropFrame = true;
    }
    const bool drop = slot->dropFrame;
    if (marker) {
        slot->frameBytes = 0;
        slot->dropFrame = false;
    }
    return drop ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
}

// VP8 frames before the decoder: a keyframe declares the picture size, and the decoder
// allocates for it; sizes beyond our limit are never decoded, nor the frames that follow them.
GstPadProbeReturn limitVp8Frame(GstPad*, GstPadProbeInfo* info, gpointer data)
{
    auto* slot = static_cast<ChannelSession::Slot*>(data);
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    GstMapInfo map;
    if (!buffer || !gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        return GST_PAD_PROBE_DROP;
    }
    bool pass = false;
    if (map.size >= 3 && (map.data[0] & 1) == 0) {
        // Keyframe: 3-byte frame tag, start code 9d 01 2a, 14-bit width and height.
        pass = map.size >= 10 && map.data[3] == 0x9d && map.data[4] == 0x01 && map.data[5] == 0x2a;
        if (pass) {
            const int width = (map.data[6] | (map.data[7] << 8)) & 0x3fff;
            const int height = (map.data[8] | (map.data[9] << 8)) & 0x3fff;
            pass = width > 0 && height > 0 && width <= kMaxPictureSide && height <= kMaxPictureSide;
        }
        slot->needKeyframe = !pass;
    } else if (map.size >= 3) {
        pass = !slot->needKeyframe;
    }
    gst_buffer_unmap(buffer, &map);
    return pass ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
}

GstPadProbeReturn countBytes(GstPad*, GstPadProbeInfo* info, gpointer data)
{
    if (GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info)) {
        *static_cast<std::atomic<uint64_t>*>(data) += gst_buffer_get_size(buffer);
    }
    return GST_PAD_PROBE_OK;
}

// A decoded picture of one member, on its streaming thread: packed into the member's decode
// buffer and swapped into its slot, replacing a picture the render thread has not taken.
GstFlowReturn decodedSample(GstAppSink* sink, gpointer data)
{
    auto* slot = static_cast<ChannelSession::Slot*>(data);
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (!sample) {
        return GST_FLOW_OK;
    }
    GstVideoInfo info;
    GstVideoFrame frame;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstCaps* caps = gst_sample_get_caps(sample);
    if (buffer && caps && gst_video_info_from_caps(&info, caps) &&
        GST_VIDEO_INFO_FORMAT(&info) == GST_VIDEO_FORMAT_I420 && info.width > 0 &&
        info.height > 0 && info.width <= kMaxPictureSide && info.height <= kMaxPictureSide &&
        gst_video_frame_map(&frame, &info, buffer, GST_MAP_READ)) {
        const int width = info.width;
        const int height = info.height;
        const int cw = (width + 1) / 2;
        const int ch = (height + 1) / 2;
        slot->decoding.resize(packedI420Size(width, height));
        uint8_t* out = slot->decoding.data();
        const int widths[3] = {width, cw, cw};
        const int heights[3] = {height, ch, ch};
        for (int plane = 0; plane < 3; ++plane) {
            const auto* in = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, plane));
            const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, plane);
            for (int row = 0; row < heights[plane]; ++row) {
                memcpy(out, in + static_cast<size_t>(row) * stride, widths[plane]);
                out += widths[plane];
            }
        }
        gst_video_frame_unmap(&frame);
        {
            std::lock_guard<std::mutex> lock(slot->mutex);
            std::swap(slot->picture, slot->decoding);
            slot->width = width;
            slot->height = height;
            slot->fresh = true;
        }
        slot->session->pictureReady();
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
}

// A session description as it travels beside a VideoRoom request.
Json::Value sessionDescription(const char* type, const std::string& sdp)
{
    Json::Value jsep;
    jsep["type"] = type;
    jsep["sdp"] = sdp;
    return jsep;
}

} // namespace

std::shared_ptr<ChannelSession> ChannelSession::create(std::shared_ptr<EngineShared> shared,
                                                       SessionConfig config)
{
    return std::shared_ptr<ChannelSession>(
        new ChannelSession(std::move(shared), std::move(config)));
}

ChannelSession::ChannelSession(std::shared_ptr<EngineShared> shared, SessionConfig config)
    : mShared(std::move(shared)), mConfig(std::move(config)),
      mRoom(janusRoomFor(mConfig.appId, mConfig.channel)), mJoinedAt(monotonicMs()),
      mContext(g_main_context_new()), mLoop(g_main_loop_new(mContext, FALSE))
{
    mFeedId = mConfig.uid;
}

ChannelSession::~ChannelSession()
{
    g_main_loop_unref(mLoop);
    g_main_context_unref(mContext);
}

void ChannelSession::spawn(void (ChannelSession::*loop)(), std::thread* thread)
{
    {
        std::lock_guard<std::mutex> lock(gLiveMutex);
        ++gLiveThreads;
    }
    std::shared_ptr<ChannelSession> self = shared_from_this();
    *thread = std::thread([self, loop]() mutable {
        ((*self).*loop)();
        self.reset();
        std::lock_guard<std::mutex> lock(gLiveMutex);
        --gLiveThreads;
        gLiveChanged.notify_all();
    });
}

void ChannelSession::spawnDetached(std::function<void()> work)
{
    {
        std::lock_guard<std::mutex> lock(gLiveMutex);
        ++gLiveThreads;
    }
    std::thread([work = std::move(work)]() {
        work();
        std::lock_guard<std::mutex> lock(gLiveMutex);
        --gLiveThreads;
        gLiveChanged.notify_all();
    }).detach();
}

void ChannelSession::start()
{
    {
        std::lock_guard<std::mutex> lock(gLiveMutex);
        gSessions.erase(std::remove_if(gSessions.begin(), gSessions.end(),
                                       [](const std::weak_ptr<ChannelSession>& session) {
                                           return session.expired();
                                       }),
                        gSessions.end());
        gSessions.push_back(shared_from_this());
    }
    spawn(&ChannelSession::loopMain, &mLoopThread);
    spawn(&ChannelSession::captureLoop, &mCaptureThread);
    spawn(&ChannelSession::renderLoop, &mRenderThread);
}

void ChannelSession::stop()
{
    if (mStop.exchange(true)) {
        return;
    }
    std::weak_ptr<ChannelSession> weak = shared_from_this();
    invokeOn(mContext, [weak]() {
        if (auto self = weak.lock()) {
            self->shutdown();
        }
    });
    std::lock_guard<std::mutex> lock(mWakeMutex);
    mWake.notify_all();
}

void ChannelSession::finish(bool wait)
{
    for (std::thread* thread : {&mCaptureThread, &mRenderThread, &mLoopThread}) {
        if (!thread->joinable()) {
            continue;
        }
        if (wait && thread->get_id() != std::this_thread::get_id()) {
            thread->join();
        } else {
            thread->detach();
        }
    }
}

void ChannelSession::stopAllAtExit(int timeoutMs)
{
    std::vector<std::shared_ptr<ChannelSession>> sessions;
    {
        std::lock_guard<std::mutex> lock(gLiveMutex);
        for (auto& weak : gSessions) {
            if (auto session = weak.lock()) {
                sessions.push_back(session);
            }
        }
        gSessions.clear();
    }
    for (auto& session : sessions) {
        session->stop();
    }
    sessions.clear();
    drainThreads(timeoutMs);
}

void ChannelSession::drainThreads(int timeoutMs)
{
    std::unique_lock<std::mutex> lock(gLiveMutex);
    gLiveChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                          [] { return gLiveThreads == 0; });
}

int ChannelSession::elapsedMs() const
{
    return static_cast<int>(monotonicMs() - mJoinedAt);
}

// ---- session thread ----------------------------------------------------------------------

void ChannelSession::loopMain()
{
    g_main_context_push_thread_default(mContext);
    // The process's media set-up may still be running (a first join on a fresh machine): this
    // thread waits for it, never the caller of the join. A stop before the loop runs has its
    // shutdown queued on the context; it runs (and quits the loop) inside the run below, since a
    // quit before the run would be lost.
    const int media = waitForMedia(
        kMediaSetupMs,
        [](const void* session) {
            return static_cast<const ChannelSession*>(session)->mStop.load();
        },
        this);
    if (!mStop.load()) {
        if (media == 1) {
            connect();
        } else {
            fail(agora::rtc::ERR_NOT_SUPPORTED, media < 0
                                                    ? "GStreamer or a WebRTC element is missing"
                                                    : "media set-up did not finish in time");
        }
    }
    g_main_loop_run(mLoop);
    // Let the goodbye and the WebSocket close go out before the connection is dropped.
    GSource* grace = g_timeout_source_new(200);
    g_source_set_callback(
        grace,
        [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        mLoop, nullptr);
    g_source_attach(grace, mContext);
    g_main_loop_run(mLoop);
    g_source_destroy(grace);
    g_source_unref(grace);
    mSignal.reset();
    while (g_main_context_iteration(mContext, FALSE)) {
    }
    g_main_context_pop_thread_default(mContext);
}

void ChannelSession::connect()
{
    mSignal = std::make_shared<JanusSignal>(mContext, mConfig.serverUrl, mConfig.serverSecret);
    std::weak_ptr<ChannelSession> weak = shared_from_this();
    mSignal->onEvent([weak](const Json::Value& message) {
        if (auto self = weak.lock()) {
            self->handleEvent(message);
        }
    });
    mSignal->onLost([weak](const std::string& why) {
        auto self = weak.lock();
        if (!self || self->mShutDown) {
            return;
        }
        if (self->mJoined) {
            self->mShared->event([](IRtcEngineEventHandler* h) { h->onConnectionLost(); });
        }
        self->fail(agora::rtc::ERR_NET_DOWN, why);
    });
    mSignal->open(kRequestMs, [weak](bool ok, int error, const std::string& why) {
        auto self = weak.lock();
        if (!self || self->mShutDown) {
            return;
        }
        if (!ok) {
            self->fail(error, why);
            return;
        }
        self->attachPublisher();
    });
}

void ChannelSession::attachPublisher()
{
    Json::Value attach;
    attach["janus"] = "attach";
    attach["plugin"] = "janus.plugin.videoroom";
    std::weak_ptr<ChannelSession> weak = shared_from_this();
    mSignal->request(attach, kRequestMs,
                     [weak](bool ok, const Json::Value& reply, const std::string& why) {
                         auto self = weak.lock();
                         if (!self || self->mShutDown) {
                             return;
                         }
                         const uint64_t handle = idOf(reply["data"]["id"]);
                         if (!ok || handle == 0) {
                             self->fail(agora::rtc::ERR_JOIN_CHANNEL_REJECTED,
                                        "channel server has no video room: " + why);
                             return;
                         }
                         self->mPublisherHandle = handle;
                         self->openRoom();
                     });
}

void ChannelSession::joinRoom(bool mayCreate)
{
    Json::Value body;
    body["request"] = "join";
    body["ptype"] = "publisher";
    body["room"] = Json::UInt64(mRoom.number);
    body["pin"] = mRoom.pin;
    body["id"] = Json::UInt64(mFeedId);
    body["display"] = "";
    std::weak_ptr<ChannelSession> weak = shared_from_this();
    mSignal->message(mPublisherHandle, body, Json::Value(), kRequestMs,
                     [weak, mayCreate](bool ok, const Json::Value& reply, const std::string& why) {
                         auto self = weak.lock();
                         if (!self || self->mShutDown) {
                             return;
                         }
                         const Json::Value& data = reply["plugindata"]["data"];
                         if (ok && data["videoroom"].asString() == "joined") {
                             self->joined(data);
                             return;
                         }
                         const int code = errorCodeOf(reply);
                         if (code == kNoSuchRoom && mayCreate && self->mRoomRounds < kRoomRounds) {
                             self->openRoom(); // gone since it was checked
                         } else if (code == kIdExists && !self->mClaimOnly) {
                             // Another member holds our id (it may have taken it on purpose).
                             // The join fails, but we stay in the room under a claim id until
                             // we leave, so that the others see the id claimed twice and show
                             // neither member.
                             self->mClaimOnly = true;
                             self->mFeedId = claimIdFor(self->mConfig.uid);
                             self->joinRoom(false);
                         } else if (code == kIdExists) {
                             self->fail(agora::rtc::ERR_JOIN_CHANNEL_REJECTED,
                                        "user id already in the channel");
                         } else {
                             self->fail(agora::rtc::ERR_JOIN_CHANNEL_REJECTED,
                                        "channel server refused the join: " + why);
                         }
                     });
}

// Makes the channel's room with our settings; one that exists already is checked first.
void ChannelSession::openRoom()
{
    ++mRoomRounds;
    Json::Value create =
        roomCreateRequest(mRoom, randomRoomSecret(), kMaxRemoteMembers + 1, kMaxBitrateKbps * 1000);
    std::weak_ptr<ChannelSession> weak = shared_from_this();
    mSignal->message(mPublisherHandle, create, Json::Value(), kRequestMs,
                     [weak, create](bool ok, const Json::Value& reply, const std::string& why) {
                         auto self = weak.lock();
                         if (!self || self->mShutDown) {
                             return;
                         }
                         if (ok) {
                             self->joinRoom(false);
                         } else if (errorCodeOf(reply) == kRoomExists) {
                             Json::Value expected = create;
                             expected.removeMember("secret");
                             self->checkRoom(expected); // made by another member
                         } else {
                             self->fail(agora::rtc::ERR_JOIN_CHANNEL_REJECTED,
                                        "channel server refused the channel: " + why);
                         }
                     });
}

// A room we did not make is joined only when its settings are the ones we would have given it:
// never one that records, or whose recording any member may turn on.
void ChannelSession::checkRoom(const Json::Value& expected)
{
    Json::Value body;
    body["request"] = "list";
    std::weak_ptr<ChannelSession> weak = shared_from_this();
    mSignal->message(
        mPublisherHandle, body, Json::Value(), kRequestMs,
        [weak, expected](bool ok, const Json::Value& reply, const std::string& why) {
            auto self = weak.lock();
            if (!self || self->mShutDown) {
                return;
            }
            if (!ok) {
                self->fail(agora::rtc::ERR_JOIN_CHANNEL_REJECTED,
                           "channel server did not list its rooms: " + why);
                return;
            }
            Json::Value listed;
            for (const Json::Value& room : reply["plugindata"]["data"]["list"]) {
                if (idOf(room["room"]) == self->mRoom.number) {
                    listed = room;
                }
            }
            const std::string mismatch = roomSettingsMismatch(listed, expected);
            if (!mismatch.empty()) {
                self->fail(agora::rtc::ERR_JOIN_CHANNEL_REJECTED,
                           "the channel's room was not made by us and is not joined: " + mismatch);
                return;
            }
            self->joinRoom(true);
        });
}

void ChannelSession::joined(const Json::Value& data)
{
    if (mClaimOnly) {
        // In the room only as a claim: no members, no pictures, the join reported failed.
        mFailed = true;
        mErrorReported = true;
        mShared->event([](IRtcEngineEventHandler* h) {
            h->onError(agora::rtc::ERR_JOIN_CHANNEL_REJECTED, "user id already in the channel");
        });
        return;
    }
    mJoined = true;
    mPrivateId = idOf(data["private_id"]);
    const std::string channel = mConfig.channel;
    const uint32_t uid = mConfig.uid;
    const int elapsed = elapsedMs();
    mShared->event(
        [&](IRtcEngineEventHandler* h) { h->onJoinChannelSuccess(channel.c_str(), uid, elapsed); });
    for (const Json::Value& attendee : data["attendees"]) {
        addMember(idOf(attendee["id"]));
    }
    for (const Json::Value& publisher : data["publishers"]) {
        addPublisher(idOf(publisher["id"]));
    }
    startPublishing();
}

void ChannelSession::startPublishing()
{
    if (mStop.load()) {
        return; // leaving: the shutdown is queued
    }
    const int width = mShared->width.load();
    const int height = mShared->height.load();
    const int fps = mShared->frameRate.load();
    int kbps = mShared->bitrateKbps.load();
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
        "! webrtcbin name=rtc bundle-policy=max-bundle";
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    if (!pipeline) {
        fail(agora::rtc::ERR_NOT_SUPPORTED,
             std::string("cannot build the sending pipeline: ") + (error ? error->message : ""));
        g_clear_error(&error);
        return;
    }
    g_clear_error(&error);
    mPublisher = std::make_shared<WebRtcPeer>(mContext, pipeline, mConfig.iceAddresses);
    GstElement* appsrc = gst_bin_get_by_name(GST_BIN(pipeline), "src");
    // Old pictures go when the encoder falls behind; the capture thread never waits.
    gst_app_src_set_leaky_type(GST_APP_SRC(appsrc), GST_APP_LEAKY_TYPE_DOWNSTREAM);
    if (GstElement* pay = gst_bin_get_by_name(GST_BIN(pipeline), "pay")) {
        GstPad* pad = gst_element_get_static_pad(pay, "src");
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, countBytes, &mTxBytes, nullptr);
        gst_object_unref(pad);
        gst_object_unref(pay);
    }
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    g_signal_emit_by_name(mPublisher->webrtc(), "get-transceiver", 0, &transceiver);
    if (transceiver) {
        g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY,
                     nullptr);
        gst_object_unref(transceiver);
    }
    {
        std::lock_guard<std::mutex> lock(mPublishMutex);
        mAppsrc = appsrc;
    }
    if (!mPublisher->play()) {
        fail(agora::rtc::ERR_NOT_SUPPORTED, "cannot start the sending pipeline");
        return;
    }
    std::weak_ptr<ChannelSession> weak = shared_from_this();
    mPublisher->createOffer(kGatherMs, [weak](bool ok, const std::string& sdp) {
        auto self = weak.lock();
        if (!self || self->mShutDown) {
            return;
        }
        if (!ok) {
            self->fail(agora::rtc::ERR_FAILED, "cannot make the sending offer: " + sdp);
            return;
        }
        Json::Value body;
        body["request"] = "publish";
        self->mSignal->message(
            self->mPublisherHandle, body, sessionDescription("offer", sdp), kMediaRequestMs,
            [weak](bool ok, const Json::Value& reply, const std::string& why) {
                auto self = weak.lock();
                if (!self || self->mShutDown || !self->mPublisher) {
                    return;
                }
                const Json::Value& jsep = reply["jsep"];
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
                    self->mPublishing = true;
                });
            });
    });
}

void ChannelSession::handleEvent(const Json::Value& message)
{
    if (mShutDown || mClaimOnly) {
        return;
    }
    const std::string kind = message["janus"].asString();
    const uint64_t sender = idOf(message["sender"]);
    if (kind == "timeout") {
        fail(agora::rtc::ERR_NET_DOWN, "channel server ended the session");
        return;
    }
    if (kind == "event" && sender == mPublisherHandle) {
        handlePublisherData(message["plugindata"]["data"]);
        return;
    }
    if (kind == "hangup" && sender == mPublisherHandle) {
        mShared->event([](IRtcEngineEventHandler* h) { h->onConnectionInterrupted(); });
        return;
    }
    if (kind == "hangup") {
        // A subscription's connection failed; the member stays, its pictures stop.
        for (auto& entry : mRemotes) {
            if (entry.second.handle == sender) {
                dropSubscription(entry.first);
                break;
            }
        }
    }
}

void ChannelSession::handlePublisherData(const Json::Value& data)
{
    if (!data.isObject()) {
        return;
    }
    for (const Json::Value& publisher : data["publishers"]) {
        addPublisher(idOf(publisher["id"]));
    }
    if (data["joining"].isObject()) {
        addMember(idOf(data["joining"]["id"]));
    }
    const uint64_t unpublished = idOf(data["unpublished"]);
    if (unpublished != 0 && unpublished <= 0xFFFFFFFFULL) {
        dropSubscription(static_cast<uint32_t>(unpublished));
    }
    const uint64_t leaving = idOf(data["leaving"]);
    if (leaving != 0 && leaving <= 0xFFFFFFFFULL) {
        removeMember(static_cast<uint32_t>(leaving), agora::rtc::USER_OFFLINE_QUIT);
    }
}

bool ChannelSession::addMember(uint64_t id)
{
    if (isClaimId(id)) {
        contest(static_cast<uint32_t>(id & 0xFFFFFFFFULL));
        return false;
    }
    if (id == 0 || id > 0xFFFFFFFFULL || id == mConfig.uid) {
        return false; // not one of ours: our ids are 32-bit
    }
    const uint32_t uid = static_cast<uint32_t>(id);
    if (mMembers.count(uid)) {
        return true;
    }
    if (mMembers.size() >= static_cast<size_t>(kMaxRemoteMembers)) {
        return false;
    }
    mMembers.insert(uid);
    const int elapsed = elapsedMs();
    mShared->event([&](IRtcEngineEventHandler* h) { h->onUserJoined(uid, elapsed); });
    return true;
}

void ChannelSession::addPublisher(uint64_t id)
{
    if (!addMember(id)) {
        return;
    }
    const uint32_t uid = static_cast<uint32_t>(id);
    if (!mRemotes.count(uid) && !mAllContested && !mContested.count(uid)) {
        subscribe(uid);
    }
}

// A second member claims uid: which of them is who the id names cannot be told, so neither's
// pictures are taken, for the rest of the stay.
void ChannelSession::contest(uint32_t uid)
{
    if (uid == 0 || uid == mConfig.uid || mAllContested || mContested.count(uid)) {
        return;
    }
    if (mContested.size() >= kMaxContested) {
        mAllContested = true;
        while (!mRemotes.empty()) {
            dropSubscription(mRemotes.begin()->first);
        }
        warn(agora::rtc::WARN_USER_ID_CLAIMED_TWICE,
             "too many user ids claimed twice: no member is shown");
        return;
    }
    mContested.insert(uid);
    dropSubscription(uid);
    warn(agora::rtc::WARN_USER_ID_CLAIMED_TWICE,
         "user id " + std::to_string(uid) + " is claimed by two members: neither is shown");
}

void ChannelSession::warn(int code, const std::string& why)
{
    mShared->event([&](IRtcEngineEventHandler* h) { h->onWarning(code, why.c_str()); });
}

void ChannelSession::subscribe(uint32_t uid)
{
    Remote& remote = mRemotes[uid];
    remote.uid = uid;
    remote.generation = mNextGeneration++;
    const uint64_t generation = remote.generation;
    Json::Value attach;
    attach["janus"] = "attach";
    attach["plugin"] = "janus.plugin.videoroom";
    std::weak_ptr<ChannelSession> weak = shared_from_this();
    mSignal->request(
        attach, kRequestMs,
        [weak, uid, generation](bool ok, const Json::Value& reply, const std::string&) {
            auto self = weak.lock();
            if (!self || self->mShutDown) {
                return;
            }
            const uint64_t handle = idOf(reply["data"]["id"]);
            Remote* remote = self->subscription(uid, generation);
            if (!remote) {
                if (handle) {
                    Json::Value detach;
                    detach["janus"] = "detach";
                    detach["handle_id"] = Json::UInt64(handle);
                    self->mSignal->send(detach);
                }
                return;
            }
            if (!ok || handle == 0) {
                self->dropSubscription(uid);
                return;
            }
            remote->handle = handle;
            Json::Value body;
            body["request"] = "join";
            body["ptype"] = "subscriber";
            body["room"] = Json::UInt64(self->mRoom.number);
            body["pin"] = self->mRoom.pin;
            Json::Value stream;
            stream["feed"] = Json::UInt64(uid);
            body["streams"].append(stream);
            if (self->mPrivateId) {
                body["private_id"] = Json::UInt64(self->mPrivateId);
            }
            self->mSignal->message(
                handle, body, Json::Value(), kMediaRequestMs,
                [weak, uid, generation](bool ok, const Json::Value& reply, const std::string&) {
                    auto self = weak.lock();
                    if (!self || self->mShutDown) {
                        return;
                    }
                    if (!self->subscription(uid, generation)) {
                        return;
                    }
                    const Json::Value& jsep = reply["jsep"];
                    if (!ok || jsep["type"].asString() != "offer" || !jsep["sdp"].isString()) {
                        self->dropSubscription(uid);
                        return;
                    }
                    self->subscriberOffer(uid, generation, jsep);
                });
        });
}

void ChannelSession::subscriberOffer(uint32_t uid, uint64_t generation, const Json::Value& jsep)
{
    if (mStop.load()) {
        return;
    }
    Remote& remote = mRemotes[uid];
    GstElement* pipeline = gst_pipeline_new(nullptr);
    GstElement* webrtc = gst_element_factory_make("webrtcbin", "rtc");
    if (!webrtc) {
        gst_object_unref(pipeline);
        dropSubscription(uid);
        return;
    }
    g_object_set(webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, "latency", 40,
                 nullptr);
    gst_bin_add(GST_BIN(pipeline), webrtc);
    remote.peer = std::make_shared<WebRtcPeer>(mContext, pipeline, mConfig.iceAddresses);
    remote.slot = std::make_shared<Slot>();
    remote.slot->uid = uid;
    remote.slot->session = this;
    g_signal_connect(webrtc, "pad-added", G_CALLBACK(decodedPad), remote.slot.get());
    {
        std::lock_guard<std::mutex> lock(mSlotsMutex);
        mSlots[uid] = remote.slot;
    }
    if (!remote.peer->play()) {
        dropSubscription(uid);
        return;
    }
    std::weak_ptr<ChannelSession> weak = shared_from_this();
    remote.peer->setRemote("offer", jsep["sdp"].asString(), [weak, uid, generation](bool ok) {
        auto self = weak.lock();
        if (!self || self->mShutDown) {
            return;
        }
        Remote* remote = self->subscription(uid, generation);
        if (!remote || !remote->peer) {
            return;
        }
        if (!ok) {
            self->dropSubscription(uid);
            return;
        }
        remote->peer->createAnswer(
            kGatherMs, [weak, uid, generation](bool ok, const std::string& sdp) {
                auto self = weak.lock();
                if (!self || self->mShutDown) {
                    return;
                }
                Remote* remote = self->subscription(uid, generation);
                if (!remote) {
                    return;
                }
                if (!ok) {
                    self->dropSubscription(uid);
                    return;
                }
                Json::Value body;
                body["request"] = "start";
                self->mSignal->message(
                    remote->handle, body, sessionDescription("answer", sdp), kMediaRequestMs,
                    [weak, uid, generation](bool ok, const Json::Value&, const std::string&) {
                        auto self = weak.lock();
                        if (!self || self->mShutDown || ok) {
                            return;
                        }
                        if (self->subscription(uid, generation)) {
                            self->dropSubscription(uid);
                        }
                    });
            });
    });
}

ChannelSession::Remote* ChannelSession::subscription(uint32_t uid, uint64_t generation)
{
    auto it = mRemotes.find(uid);
    return it == mRemotes.end() || it->second.generation != generation ? nullptr : &it->second;
}

// On the member's streaming thread: its decoded video goes to the slot.
void ChannelSession::decodedPad(GstElement* webrtc, GstPad* pad, gpointer data)
{
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) {
        return;
    }
    auto* slot = static_cast<Slot*>(data);
    GstElement* pipeline = GST_ELEMENT(gst_element_get_parent(webrtc));
    if (!pipeline) {
        return;
    }
    // The pad comes with the remote description, before any media: its caps are not known
    // yet. The room carries VP8 only; anything else fails to link in this member's pipeline.
    GstElement* first = nullptr;
    {
        GstElement* queue = gst_element_factory_make("queue", nullptr);
        GstElement* depay = gst_element_factory_make("rtpvp8depay", nullptr);
        GstElement* decoder = gst_element_factory_make("vp8dec", nullptr);
        GstElement* sink = gst_element_factory_make("appsink", nullptr);
        // A member's backlog is a few packets; beyond that its oldest go.
        g_object_set(queue, "max-size-buffers", 64, "max-size-bytes", 0, "max-size-time",
                     (guint64)0, "leaky", 2, nullptr);
        GstCaps* raw = gst_caps_from_string("video/x-raw,format=I420");
        g_object_set(sink, "caps", raw, "sync", FALSE, "max-buffers", 1, "drop", TRUE,
                     "enable-last-sample", FALSE, nullptr);
        gst_caps_unref(raw);
        GstAppSinkCallbacks callbacks = {};
        callbacks.new_sample = decodedSample;
        gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, slot, nullptr);
        gst_bin_add_many(GST_BIN(pipeline), queue, depay, decoder, sink, nullptr);
        gst_element_link_many(queue, depay, decoder, sink, nullptr);
        GstPad* depaySink = gst_element_get_static_pad(depay, "sink");
        gst_pad_add_probe(depaySink, GST_PAD_PROBE_TYPE_BUFFER, limitRtpFrame, slot, nullptr);
        gst_object_unref(depaySink);
        GstPad* decoderSink = gst_element_get_static_pad(decoder, "sink");
        gst_pad_add_probe(decoderSink, GST_PAD_PROBE_TYPE_BUFFER, limitVp8Frame, slot, nullptr);
        gst_object_unref(decoderSink);
        for (GstElement* element : {sink, decoder, depay, queue}) {
            gst_element_sync_state_with_parent(element);
        }
        first = queue;
    }
    GstPad* sinkPad = gst_element_get_static_pad(first, "sink");
    gst_pad_link(pad, sinkPad);
    gst_object_unref(sinkPad);
    gst_object_unref(pipeline);
}

void ChannelSession::dropSubscription(uint32_t uid)
{
    auto it = mRemotes.find(uid);
    if (it == mRemotes.end()) {
        return;
    }
    Remote remote = std::move(it->second);
    mRemotes.erase(it);
    if (remote.peer) {
        remote.peer->stop(); // its streaming threads are done when this returns
    }
    {
        std::lock_guard<std::mutex> lock(mSlotsMutex);
        mSlots.erase(uid);
    }
    if (remote.handle && mSignal) {
        Json::Value detach;
        detach["janus"] = "detach";
        detach["handle_id"] = Json::UInt64(remote.handle);
        mSignal->send(detach);
    }
}

void ChannelSession::removeMember(uint32_t uid, int reason)
{
    dropSubscription(uid);
    if (mMembers.erase(uid) == 0) {
        return;
    }
    mShared->event([&](IRtcEngineEventHandler* h) { h->onUserOffline(uid, reason); });
}

void ChannelSession::fail(int error, const std::string& why)
{
    if (mShutDown) {
        return;
    }
    const std::vector<uint32_t> members(mMembers.begin(), mMembers.end());
    for (uint32_t uid : members) {
        removeMember(uid, agora::rtc::USER_OFFLINE_DROPPED);
    }
    teardownMedia();
    if (mSignal) {
        mSignal->close();
    }
    mJoined = false;
    mFailed = true; // before the report: a handler may join again at once
    if (!mErrorReported) {
        mErrorReported = true;
        mShared->event([&](IRtcEngineEventHandler* h) { h->onError(error, why.c_str()); });
    }
}

void ChannelSession::teardownMedia()
{
    mPublishing = false;
    {
        std::lock_guard<std::mutex> lock(mPublishMutex);
        if (mAppsrc) {
            gst_object_unref(mAppsrc);
            mAppsrc = nullptr;
        }
    }
    if (mPublisher) {
        mPublisher->stop();
        mPublisher.reset();
    }
    while (!mRemotes.empty()) {
        dropSubscription(mRemotes.begin()->first);
    }
}

void ChannelSession::shutdown()
{
    if (mShutDown) {
        return;
    }
    const bool wasJoined = mJoined;
    if (mJoined && mSignal && mSignal->isOpen()) {
        Json::Value leave;
        leave["janus"] = "message";
        leave["handle_id"] = Json::UInt64(mPublisherHandle);
        leave["body"]["request"] = "leave";
        mSignal->send(leave);
    }
    mShutDown = true;
    teardownMedia();
    if (mSignal) {
        mSignal->close();
    }
    if (wasJoined) {
        agora::rtc::RtcStats stats;
        stats.duration = static_cast<unsigned>(elapsedMs() / 1000);
        stats.txBytes = static_cast<unsigned>(mTxBytes.load());
        stats.userCount = static_cast<unsigned>(mMembers.size() + 1);
        mShared->event([&](IRtcEngineEventHandler* h) { h->onLeaveChannel(stats); });
    }
    g_main_loop_quit(mLoop);
}

// ---- capture and render threads -----------------------------------------------------------

void ChannelSession::captureLoop()
{
    std::vector<uint8_t> planes;
    GstCaps* caps = nullptr;
    int capsWidth = 0, capsHeight = 0, capsRate = 0;
    auto next = std::chrono::steady_clock::now();
    while (!mStop.load()) {
        int fps = mShared->frameRate.load();
        fps = fps < 1 ? 1 : (fps > 60 ? 60 : fps);
        next += std::chrono::microseconds(1000000 / fps);
        {
            std::unique_lock<std::mutex> lock(mWakeMutex);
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
        std::lock_guard<std::mutex> lock(mPublishMutex);
        if (!mAppsrc) {
            gst_buffer_unref(buffer);
            continue;
        }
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
        gst_app_src_push_buffer(GST_APP_SRC(mAppsrc), buffer);
    }
    if (caps) {
        gst_caps_unref(caps);
    }
}

void ChannelSession::pictureReady()
{
    std::lock_guard<std::mutex> lock(mWakeMutex);
    mPicturesWaiting = true;
    mWake.notify_all();
}

void ChannelSession::renderLoop()
{
    std::map<uint32_t, std::vector<uint8_t>> pictures; // this thread's copy per member
    std::vector<std::shared_ptr<Slot>> slots;
    while (!mStop.load()) {
        {
            std::unique_lock<std::mutex> lock(mWakeMutex);
            mWake.wait_for(lock, std::chrono::milliseconds(200),
                           [this] { return mPicturesWaiting || mStop.load(); });
            mPicturesWaiting = false;
        }
        if (mStop.load()) {
            break;
        }
        slots.clear();
        {
            std::lock_guard<std::mutex> lock(mSlotsMutex);
            for (auto& entry : mSlots) {
                slots.push_back(entry.second);
            }
        }
        for (auto it = pictures.begin(); it != pictures.end();) {
            bool live = false;
            for (auto& slot : slots) {
                live = live || slot->uid == it->first;
            }
            if (!live) {
                mFirstFrameSeen.erase(it->first);
            }
            it = live ? std::next(it) : pictures.erase(it);
        }
        for (auto& slot : slots) {
            int width, height;
            std::vector<uint8_t>& picture = pictures[slot->uid];
            {
                std::lock_guard<std::mutex> lock(slot->mutex);
                if (!slot->fresh) {
                    continue;
                }
                std::swap(picture, slot->picture);
                slot->fresh = false;
                width = slot->width;
                height = slot->height;
            }
            const uint32_t uid = slot->uid;
            if (mFirstFrameSeen.insert(uid).second) {
                const int elapsed = elapsedMs();
                mShared->event([&](IRtcEngineEventHandler* h) {
                    h->onFirstRemoteVideoDecoded(uid, width, height, elapsed);
                    h->onFirstRemoteVideoFrame(uid, width, height, elapsed);
                });
            }
            IVideoFrameObserver* observer = mShared->video();
            if (!observer) {
                continue;
            }
            IVideoFrameObserver::VideoFrame frame =
                packedI420Frame(picture.data(), width, height, monotonicMs());
            observer->onRenderVideoFrame(uid, frame);
        }
    }
}

} // namespace vxrtc
