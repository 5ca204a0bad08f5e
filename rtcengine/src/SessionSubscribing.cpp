// ChannelSession's subscribing: one receiving connection per remote member, the bounds on what a
// member's stream may make us hold, and the render thread that hands decoded pictures over.
#include "ChannelSession.h"

#include <algorithm>
#include <cstring>

#include <gst/app/gstappsink.h>
#include <gst/rtp/gstrtpbuffer.h>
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

// RTP of one member before the depayloader: frames (up to the marker) larger than the limit
// are dropped whole, so the depayloader never gathers more than that.
GstPadProbeReturn limitRtpFrame(GstPad*, GstPadProbeInfo* info, gpointer data)
{
    // Runs for each packet on the way into the depayloader. Dropping starts with the packet that
    // takes the sum past the limit, so what was let through of a frame before that stays within
    // it.
    auto* slot = static_cast<ChannelSession::Slot*>(data);
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (!buffer || !gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) {
        return GST_PAD_PROBE_DROP;
    }
    const size_t payload = gst_rtp_buffer_get_payload_len(&rtp);
    const bool marker = gst_rtp_buffer_get_marker(&rtp);
    gst_rtp_buffer_unmap(&rtp);
    // Counts the whole packet, header included, and also those dropped below. frameBytes counts
    // payload only, since that is what the depayloader gathers.
    slot->receivedBytes += gst_buffer_get_size(buffer);
    slot->frameBytes += payload;
    if (slot->frameBytes > kMaxEncodedFrame) {
        slot->dropFrame = true;
    }
    // Read before the marker clears the flag, so the last packet of an oversized frame is dropped
    // with the rest and the next frame starts afresh.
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
    // Sits between depayloader and decoder. needKeyframe carries the verdict on the last keyframe
    // to the frames after it. A frame under 3 bytes is dropped and leaves that verdict as it was.
    auto* slot = static_cast<ChannelSession::Slot*>(data);
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    GstMapInfo map;
    if (!buffer || !gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        return GST_PAD_PROBE_DROP;
    }
    bool pass = false;
    // In VP8 a zero in the lowest bit of the first byte marks a keyframe.
    if (map.size >= 3 && (map.data[0] & 1) == 0) {
        // Keyframe: 3-byte frame tag, start code 9d 01 2a, 14-bit width and height.
        pass = map.size >= 10 && map.data[3] == 0x9d && map.data[4] == 0x01 && map.data[5] == 0x2a;
        if (pass) {
            // Little-endian, with the top two bits holding a scale that the mask removes. Bytes 80
            // 42 give 0x4280, masked to 0x0280, a width of 640.
            const int width = (map.data[6] | (map.data[7] << 8)) & 0x3fff;
            const int height = (map.data[8] | (map.data[9] << 8)) & 0x3fff;
            pass = width > 0 && height > 0 && width <= kMaxPictureSide && height <= kMaxPictureSide;
        }
        // Set by a refused keyframe and cleared by the next good one. The frames between build on
        // a picture the decoder never got, so they are dropped too.
        slot->needKeyframe = !pass;
    } else if (map.size >= 3) {
        pass = !slot->needKeyframe;
    }
    gst_buffer_unmap(buffer, &map);
    return pass ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
}

// A decoded picture of one member, on its streaming thread: packed into the member's decode
// buffer and swapped into its slot, replacing a picture the render thread has not taken.
GstFlowReturn decodedSample(GstAppSink* sink, gpointer data)
{
    // Fills slot->decoding, which the render thread does not touch, so the copy needs no lock;
    // only the hand-over to waiting does.
    auto* slot = static_cast<ChannelSession::Slot*>(data);
    GstSample* sample = gst_app_sink_pull_sample(sink);
    // Nothing to pull is no error; returning OK keeps the stream running.
    if (!sample) {
        return GST_FLOW_OK;
    }
    GstVideoInfo info;
    GstVideoFrame frame;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstCaps* caps = gst_sample_get_caps(sample);
    // The mapping comes last in the condition, so a frame refused by an earlier test was never
    // mapped and the unmap belongs inside the block.
    if (buffer && caps && gst_video_info_from_caps(&info, caps) &&
        GST_VIDEO_INFO_FORMAT(&info) == GST_VIDEO_FORMAT_I420 && info.width > 0 &&
        info.height > 0 && info.width <= kMaxPictureSide && info.height <= kMaxPictureSide &&
        gst_video_frame_map(&frame, &info, buffer, GST_MAP_READ)) {
        const int width = info.width;
        const int height = info.height;
        // Chroma sides round up. A 5x3 picture has 15 bytes of Y and 3x2 = 6 each of U and V, 27
        // in all.
        const int cw = (width + 1) / 2;
        const int ch = (height + 1) / 2;
        slot->decoding.resize(packedI420Size(width, height));
        uint8_t* out = slot->decoding.data();
        const int widths[3] = {width, cw, cw};
        const int heights[3] = {height, ch, ch};
        for (int plane = 0; plane < 3; ++plane) {
            const auto* in = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, plane));
            // The stride may be larger than the width, so rows are copied one by one and the
            // padding is left out.
            const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, plane);
            for (int row = 0; row < heights[plane]; ++row) {
                memcpy(out, in + static_cast<size_t>(row) * stride, widths[plane]);
                out += widths[plane];
            }
        }
        gst_video_frame_unmap(&frame);
        {
            std::lock_guard<std::mutex> lock(slot->mutex);
            auto& waiting = slot->waiting;
            // Without sound to wait for, only the newest picture counts.
            const size_t keep = slot->soundHoldMs.load() > 0 ? kMaxWaitingPictures - 1 : 0;
            const size_t size = slot->decoding.size();
            // The oldest go first until both bounds hold, the count and the bytes. The loop also
            // stops on an empty queue, so the newest picture is queued in every case.
            while (!waiting.empty() &&
                   (waiting.size() > keep || slot->waitingBytes + size > kMaxWaitingBytes)) {
                slot->waitingBytes -= waiting.front().data.size();
                // Up to two buffers are kept for reuse, which spares an allocation per picture;
                // further ones are freed.
                if (slot->spare.size() < 2) {
                    slot->spare.push_back(std::move(waiting.front().data));
                }
                waiting.pop_front();
            }
            slot->waitingBytes += size;
            waiting.push_back({std::move(slot->decoding), width, height, monotonicMs()});
            // A moved-from vector has no defined content. Clearing it gives a known empty one,
            // which a spare buffer then replaces if there is one.
            slot->decoding.clear();
            if (!slot->spare.empty()) {
                slot->decoding = std::move(slot->spare.back());
                slot->spare.pop_back();
            }
        }
        // Called after the slot's lock is released, so the slot mutex and mWakeMutex are never
        // held together here.
        slot->session->pictureReady();
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
}

// A member's sound never waits for its pictures: the session's own lip sync holds the pictures
// until their sound is heard. rtpbin would otherwise shift each stream by the member's sender
// reports to line them up: by up to 150 ms one way and back every second, and on a busy machine
// a member's sound was once held here for over a second, then played in a burst. An offset
// limit of 1 ns makes rtpbin set none.
void keepStreamsApart(GstElement* webrtc)
{
    GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtc), "rtpbin");
    if (!rtpbin) {
        return;
    }
    // Looked up first, as a GStreamer without this property would only log a warning. The cast is
    // needed because g_object_set reads a 64-bit value from its variable arguments.
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(rtpbin), "max-ts-offset")) {
        g_object_set(rtpbin, "max-ts-offset", static_cast<gint64>(1), nullptr);
    }
    gst_object_unref(rtpbin);
}

} // namespace

// Receives one member in steps: attach a handle, join as a subscriber, then answer the server's
// offer in subscriberOffer. A failed step ends in subscriptionLost.
void ChannelSession::subscribe(uint32_t uid)
{
    Remote& remote = mRemotes[uid];
    remote.uid = uid;
    // Each attempt gets its own number, which its callbacks carry. If attempt 7 was dropped and 8
    // has begun, a late reply to 7 finds no subscription and cannot touch 8.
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
                // The subscription went away while the attach was under way. dropSubscription had
                // no handle to detach then, so the one that arrives now is given back here.
                if (handle) {
                    Json::Value detach;
                    detach["janus"] = "detach";
                    detach["handle_id"] = Json::UInt64(handle);
                    self->mSignal->send(detach);
                }
                return;
            }
            if (!ok || handle == 0) {
                self->subscriptionLost(uid);
                return;
            }
            // From here handleEvent can match events to this member, and dropSubscription can
            // detach the handle.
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
                    // For a subscriber the server makes the offer. A reply without one leaves
                    // nothing to answer.
                    if (!ok || jsep["type"].asString() != "offer" || !jsep["sdp"].isString()) {
                        self->subscriptionLost(uid);
                        return;
                    }
                    self->subscriberOffer(uid, generation, jsep);
                });
        });
}

// Builds the member's pipeline, then goes on in callbacks: remote offer, local answer, "start".
// The caller has just checked the generation, so mRemotes[uid] finds the existing entry and does
// not make one.
void ChannelSession::subscriberOffer(uint32_t uid, uint64_t generation, const Json::Value& jsep)
{
    if (mStop.load()) {
        return;
    }
    Remote& remote = mRemotes[uid];
    GstElement* pipeline = gst_pipeline_new(nullptr);
    GstElement* webrtc = gst_element_factory_make("webrtcbin", "rtc");
    // No peer has been given the pipeline yet, so it has to be released here.
    if (!webrtc) {
        gst_object_unref(pipeline);
        subscriptionLost(uid);
        return;
    }
    // One transport carries all of the member's streams, and the jitter buffer holds packets for
    // 40 ms.
    g_object_set(webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, "latency", 40,
                 nullptr);
    keepStreamsApart(webrtc);
    gst_bin_add(GST_BIN(pipeline), webrtc);
    remote.peer = std::make_shared<WebRtcPeer>(mContext, pipeline, mConfig.iceAddresses);
    remote.peer->setRemoteReportDelay(mConfig.remoteReportDelayMs);
    remote.slot = std::make_shared<Slot>();
    remote.slot->uid = uid;
    // A plain pointer that the streaming threads use, so these threads must have ended before the
    // session goes.
    remote.slot->session = this;
    // Connected before play(), so no pad is missed. The signal gets a raw pointer; the Remote and
    // mSlots are what keep the slot alive.
    g_signal_connect(webrtc, "pad-added", G_CALLBACK(decodedPad), remote.slot.get());
    {
        // From here the render thread can see the slot. An earlier slot under the same uid is
        // replaced.
        std::lock_guard<std::mutex> lock(mSlotsMutex);
        mSlots[uid] = remote.slot;
    }
    if (!remote.peer->play()) {
        subscriptionLost(uid);
        return;
    }
    std::weak_ptr<ChannelSession> weak = shared_from_this();
    remote.peer->setRemote("offer", jsep["sdp"].asString(), [weak, uid, generation](bool ok) {
        auto self = weak.lock();
        if (!self || self->mShutDown) {
            return;
        }
        // Looked up anew in each callback, since the entry may have been dropped or replaced while
        // the step ran. A pointer kept from before could dangle.
        Remote* remote = self->subscription(uid, generation);
        if (!remote || !remote->peer) {
            return;
        }
        if (!ok) {
            self->subscriptionLost(uid);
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
                    self->subscriptionLost(uid);
                    return;
                }
                Json::Value body;
                body["request"] = "start";
                self->mSignal->message(
                    remote->handle, body, sessionDescription("answer", sdp), kMediaRequestMs,
                    [weak, uid, generation](bool ok, const Json::Value&, const std::string&) {
                        auto self = weak.lock();
                        if (!self || self->mShutDown) {
                            return;
                        }
                        Remote* remote = self->subscription(uid, generation);
                        if (!remote) {
                            return;
                        }
                        if (!ok) {
                            self->subscriptionLost(uid);
                            return;
                        }
                        // From here the watchdog expects the connection up, then pictures.
                        const int64_t now = monotonicMs();
                        // With stallMs at 5000 and now at 10000, the connection has until 15000 to
                        // come up.
                        remote->upBy = now + self->mConfig.recovery.stallMs;
                        remote->lastProgressAt = now;
                    });
            });
    });
}

// Gives null for an unknown uid and for an outdated attempt alike. The pointer leads into
// mRemotes, so it must not be used after the entry is erased, for instance after subscriptionLost.
ChannelSession::Remote* ChannelSession::subscription(uint32_t uid, uint64_t generation)
{
    auto it = mRemotes.find(uid);
    return it == mRemotes.end() || it->second.generation != generation ? nullptr : &it->second;
}

// On the member's streaming thread: its decoded video goes to the slot.
void ChannelSession::decodedPad(GstElement* webrtc, GstPad* pad, gpointer data)
{
    // Only source pads carry received media.
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) {
        return;
    }
    auto* slot = static_cast<Slot*>(data);
    // Returns a reference of our own, which each way out below has to release.
    GstElement* pipeline = GST_ELEMENT(gst_element_get_parent(webrtc));
    if (!pipeline) {
        return;
    }
    // The pad comes with the remote description, before any media: its caps are not known
    // yet, its transceiver's kind is. Sound goes its own way; the room's video is VP8 only,
    // anything else fails to link in this member's pipeline.
    GstWebRTCKind kind = GST_WEBRTC_KIND_UNKNOWN;
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    g_object_get(pad, "transceiver", &transceiver, nullptr);
    if (transceiver) {
        g_object_get(transceiver, "kind", &kind, nullptr);
        // g_object_get handed out a reference to the transceiver; the kind is a plain value and
        // outlives it.
        gst_object_unref(transceiver);
    }
    // A pad whose kind stays unknown takes the video path below.
    if (kind == GST_WEBRTC_KIND_AUDIO) {
        soundPad(pipeline, pad, slot, slot->session->mSoundOn.load());
        gst_object_unref(pipeline);
        return;
    }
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
        // Pictures are handed over as soon as they are decoded, because renderLoop does the
        // timing. With one buffer and drop on, a slow hand-over does not block the decoder.
        g_object_set(sink, "caps", raw, "sync", FALSE, "max-buffers", 1, "drop", TRUE,
                     "enable-last-sample", FALSE, nullptr);
        gst_caps_unref(raw);
        GstAppSinkCallbacks callbacks = {};
        callbacks.new_sample = decodedSample;
        gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, slot, nullptr);
        gst_bin_add_many(GST_BIN(pipeline), queue, depay, decoder, sink, nullptr);
        gst_element_link_many(queue, depay, decoder, sink, nullptr);
        GstPad* depaySink = gst_element_get_static_pad(depay, "sink");
        // This probe bounds a frame's bytes while it is still in packets; the next one, on the
        // decoder, bounds its picture size once it is whole.
        gst_pad_add_probe(depaySink, GST_PAD_PROBE_TYPE_BUFFER, limitRtpFrame, slot, nullptr);
        gst_object_unref(depaySink);
        GstPad* decoderSink = gst_element_get_static_pad(decoder, "sink");
        gst_pad_add_probe(decoderSink, GST_PAD_PROBE_TYPE_BUFFER, limitVp8Frame, slot, nullptr);
        gst_object_unref(decoderSink);
        // Started from the sink back to the queue, so no element pushes into one that is not
        // running yet.
        for (GstElement* element : {sink, decoder, depay, queue}) {
            gst_element_sync_state_with_parent(element);
        }
        first = queue;
    }
    GstPad* sinkPad = gst_element_get_static_pad(first, "sink");
    // Linked last, when the branch behind it is already started and its probes are in place.
    gst_pad_link(pad, sinkPad);
    gst_object_unref(sinkPad);
    gst_object_unref(pipeline);
}

// Does nothing for a uid without a subscription, so callers need not check. The order of the steps
// below matters.
void ChannelSession::dropSubscription(uint32_t uid)
{
    auto it = mRemotes.find(uid);
    if (it == mRemotes.end()) {
        return;
    }
    // Moved out and erased first, so subscription() no longer finds it. The local copy keeps the
    // slot alive while the streaming threads, which hold raw pointers to it, are being stopped.
    Remote remote = std::move(it->second);
    mRemotes.erase(it);
    if (remote.peer) {
        remote.peer->stop(); // its streaming threads are done when this returns
    }
    {
        std::lock_guard<std::mutex> lock(mSlotsMutex);
        mSlots.erase(uid);
    }
    // The handle is still zero when the attach reply has not come yet; subscribe() detaches it
    // when it does.
    if (remote.handle && mSignal) {
        Json::Value detach;
        detach["janus"] = "detach";
        detach["handle_id"] = Json::UInt64(remote.handle);
        mSignal->send(detach);
    }
}

void ChannelSession::pictureReady()
{
    std::lock_guard<std::mutex> lock(mWakeMutex);
    // Set under the mutex that renderLoop waits with. Otherwise a picture arriving between its
    // check and its sleep would go unnoticed until the timeout.
    mPicturesWaiting = true;
    mWake.notify_all();
}

// Each round waits for a new picture or the next due time, copies the slot list, then takes and
// shows at most one picture per member.
void ChannelSession::renderLoop()
{
    std::map<uint32_t, std::vector<uint8_t>> pictures; // this thread's copy per member
    std::vector<std::shared_ptr<Slot>> slots;
    int64_t nextDue = 0; // when the next waiting picture is due; 0: none waits
    while (!mStop.load()) {
        {
            int64_t waitMs = 200;
            if (nextDue != 0) {
                // A picture due in 30 ms gives a wait of 30, one overdue gives 0, and nothing
                // waits longer than 200.
                waitMs = std::clamp<int64_t>(nextDue - monotonicMs(), 0, waitMs);
            }
            std::unique_lock<std::mutex> lock(mWakeMutex);
            mWake.wait_for(lock, std::chrono::milliseconds(waitMs),
                           [this] { return mPicturesWaiting || mStop.load(); });
            // Cleared before the queues are read. A picture that comes in after that sets it
            // again, so the next round starts at once.
            mPicturesWaiting = false;
        }
        nextDue = 0;
        if (mStop.load()) {
            break;
        }
        slots.clear();
        {
            // The shared pointers are copied so that the lock is not held during the callbacks,
            // and a slot dropped in the meantime lives until the round is over.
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
                // Forgotten with the member's picture, so a member who comes back gets the
                // first-frame events again.
                mFirstFrameSeen.erase(it->first);
            }
            it = live ? std::next(it) : pictures.erase(it);
        }
        for (auto& slot : slots) {
            int width = 0, height = 0;
            std::vector<uint8_t>& picture = pictures[slot->uid];
            {
                std::lock_guard<std::mutex> lock(slot->mutex);
                // The newest picture whose sound is heard by now; older ones go unseen.
                const int64_t hold = std::min(slot->soundHoldMs.load(), kMaxSoundHoldMs);
                const int64_t now = monotonicMs();
                auto& waiting = slot->waiting;
                bool taken = false;
                // Pictures decoded at 1000, 1033 and 1066 with a hold of 80 are due at 1080, 1113
                // and 1146. At 1115 the first two are taken, the second is shown, and nextDue
                // becomes 1146.
                while (!waiting.empty() && waiting.front().decodedAtMs + hold <= now) {
                    // The buffer shown before goes back to the streaming thread for reuse. One
                    // without capacity would save nothing.
                    if (slot->spare.size() < 2 && picture.capacity() > 0) {
                        slot->spare.push_back(std::move(picture));
                    }
                    slot->waitingBytes -= waiting.front().data.size();
                    picture = std::move(waiting.front().data);
                    width = waiting.front().width;
                    height = waiting.front().height;
                    waiting.pop_front();
                    taken = true;
                }
                if (!waiting.empty()) {
                    const int64_t due = waiting.front().decodedAtMs + hold;
                    // The earliest due time over all members, so the wait suits whichever comes
                    // first. Worked out even when this member has nothing to show now.
                    nextDue = nextDue == 0 ? due : std::min(nextDue, due);
                }
                if (!taken) {
                    continue;
                }
            }
            // The slot's lock is released by now, so a slow handler or observer does not hold up
            // the member's decoding.
            const uint32_t uid = slot->uid;
            // True only on the first insertion of this uid, so both events are sent once per stay.
            if (mFirstFrameSeen.insert(uid).second) {
                const int elapsed = elapsedMs();
                mShared->event([&](IRtcEngineEventHandler* h) {
                    h->onFirstRemoteVideoDecoded(uid, width, height, elapsed);
                    h->onFirstRemoteVideoFrame(uid, width, height, elapsed);
                });
            }
            IVideoFrameObserver* observer = mShared->video();
            // Without an observer the picture is still taken from the queue, and the first-frame
            // events have gone out.
            if (!observer) {
                continue;
            }
            // The pixels are in this thread's own buffer, so the streaming thread cannot overwrite
            // them while the observer reads.
            IVideoFrameObserver::VideoFrame frame =
                packedI420Frame(picture.data(), width, height, monotonicMs());
            observer->onRenderVideoFrame(uid, frame);
        }
    }
}

} // namespace vxrtc
