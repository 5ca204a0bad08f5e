// A channel member that does not play by the rules, for the tests of what the engine takes
// from others: it speaks Janus's API directly (the engine's own signalling and WebRTC parts,
// driven by hand) and can publish a stream whose pictures it alters on the way out.
#pragma once

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <glib.h>
#include <gst/gst.h>
#include <gst/rtp/gstrtpbuffer.h>

#include "JanusRoom.h"
#include "JanusSignal.h"
#include "WebRtcPeer.h"

class RogueMember
{
public:
    RogueMember() : mContext(g_main_context_new()), mLoop(g_main_loop_new(mContext, FALSE))
    {
        gst_init(nullptr, nullptr);
        mThread = std::thread([this] {
            g_main_context_push_thread_default(mContext);
            g_main_loop_run(mLoop);
            mPeers.clear();
            if (mSignal) {
                mSignal->close();
            }
            mSignal.reset();
            while (g_main_context_iteration(mContext, FALSE)) {
            }
            g_main_context_pop_thread_default(mContext);
        });
    }
    ~RogueMember()
    {
        vxrtc::invokeOn(mContext, [this] { g_main_loop_quit(mLoop); });
        mThread.join();
        g_main_loop_unref(mLoop);
        g_main_context_unref(mContext);
    }

    bool connect(const std::string& url)
    {
        return call<bool>([this, url](std::function<void(bool)> done) {
            mSignal = std::make_shared<vxrtc::JanusSignal>(mContext, url, "");
            mSignal->open(5000, [done](bool ok, int, const std::string&) { done(ok); });
        });
    }
    // A new handle on the VideoRoom plug-in; 0 on failure.
    uint64_t attach()
    {
        return call<uint64_t>([this](std::function<void(uint64_t)> done) {
            Json::Value attach;
            attach["janus"] = "attach";
            attach["plugin"] = "janus.plugin.videoroom";
            mSignal->request(attach, 5000,
                             [done](bool ok, const Json::Value& reply, const std::string&) {
                                 done(ok ? reply["data"]["id"].asUInt64() : 0);
                             });
        });
    }
    // Joins the channel's room as a publisher claiming the given id (without the room's PIN when
    // withPin is false); the VideoRoom error code, or 0 when joined.
    int join(uint64_t handle, const std::string& appId, const std::string& channel, uint64_t id,
             const std::string& display = "", bool withPin = true)
    {
        const vxrtc::JanusRoom room = vxrtc::janusRoomFor(appId, channel);
        return call<int>([=](std::function<void(int)> done) {
            Json::Value body;
            body["request"] = "join";
            body["ptype"] = "publisher";
            body["room"] = Json::UInt64(room.number);
            if (withPin) {
                body["pin"] = room.pin;
            }
            body["id"] = Json::UInt64(id);
            body["display"] = display;
            mSignal->message(handle, body, Json::Value(), 5000,
                             [done](bool ok, const Json::Value& reply, const std::string&) {
                                 const Json::Value& data = reply["plugindata"]["data"];
                                 done(ok ? 0 : data.get("error_code", -1).asInt());
                             });
        });
    }
    // Any VideoRoom request on a handle; the plug-in's answer ("plugindata"."data"), with
    // "error_code" when refused; null when no answer came.
    Json::Value request(uint64_t handle, const Json::Value& body)
    {
        return call<Json::Value>([=](std::function<void(Json::Value)> done) {
            mSignal->message(handle, body, Json::Value(), 5000,
                             [done](bool, const Json::Value& reply, const std::string&) {
                                 done(reply["plugindata"]["data"]);
                             });
        });
    }
    // Makes the channel's room before anyone else, with the PIN the channel's members use and
    // the given settings on top; the VideoRoom error code, or 0 when made.
    int createRoom(uint64_t handle, const std::string& appId, const std::string& channel,
                   const Json::Value& settings)
    {
        const vxrtc::JanusRoom room = vxrtc::janusRoomFor(appId, channel);
        Json::Value body = settings;
        body["request"] = "create";
        body["room"] = Json::UInt64(room.number);
        if (!body.isMember("pin")) {
            body["pin"] = room.pin;
        }
        const Json::Value answer = request(handle, body);
        return answer.isNull() ? -1 : answer.get("error_code", 0).asInt();
    }
    // An RTP packet as it leaves the payloader: its marker bit and its payload (the VP8 payload
    // descriptor first), both of which the hook may change.
    using PacketHook = std::function<void(bool& marker, uint8_t* payload, size_t size)>;

    // Publishes 64 x 64 VP8 pictures of one colour on a joined handle, framesPerSecond of them
    // in RTP packets of up to packetBytes; alter() may rewrite each encoded frame before it is
    // sent, and packet() each RTP packet it is sent in.
    bool publish(uint64_t handle, std::function<void(std::vector<uint8_t>&)> alter,
                 PacketHook packet = nullptr, int framesPerSecond = 15, int packetBytes = 1400)
    {
        mAlter = std::move(alter);
        mPacket = std::move(packet);
        return call<bool>([=](std::function<void(bool)> done) {
            const std::string rate = std::to_string(framesPerSecond);
            const std::string mtu = std::to_string(packetBytes);
            const std::string description =
                "videotestsrc is-live=true pattern=solid-color foreground-color=0xff808080 "
                "! video/x-raw,format=I420,width=64,height=64,framerate=" +
                rate +
                "/1 "
                "! vp8enc name=enc deadline=1 keyframe-max-dist=5 "
                "! rtpvp8pay name=pay mtu=" +
                mtu +
                " pt=96 ssrc=4242 "
                "! application/x-rtp,media=video,encoding-name=VP8,payload=96,clock-rate=90000,"
                "ssrc=(uint)4242 ! webrtcbin name=rtc bundle-policy=max-bundle";
            GstElement* pipeline = gst_parse_launch(description.c_str(), nullptr);
            if (!pipeline) {
                done(false);
                return;
            }
            GstElement* encoder = gst_bin_get_by_name(GST_BIN(pipeline), "enc");
            GstPad* pad = gst_element_get_static_pad(encoder, "src");
            gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, alterFrame, this, nullptr);
            gst_object_unref(pad);
            gst_object_unref(encoder);
            GstElement* payloader = gst_bin_get_by_name(GST_BIN(pipeline), "pay");
            pad = gst_element_get_static_pad(payloader, "src");
            gst_pad_add_probe(pad,
                              static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER |
                                                           GST_PAD_PROBE_TYPE_BUFFER_LIST),
                              alterPacket, this, nullptr);
            gst_object_unref(pad);
            gst_object_unref(payloader);
            const char* ice = getenv("VXRTC_ICE_ADDRESSES");
            auto peer = std::make_shared<vxrtc::WebRtcPeer>(
                mContext, pipeline, std::vector<std::string>{ice ? ice : "127.0.0.2"});
            mPeers.push_back(peer);
            peer->play();
            std::weak_ptr<vxrtc::WebRtcPeer> weak = peer;
            peer->createOffer(20000, [this, handle, weak, done](bool ok, const std::string& sdp) {
                if (!ok) {
                    done(false);
                    return;
                }
                Json::Value body;
                body["request"] = "publish";
                Json::Value jsep;
                jsep["type"] = "offer";
                jsep["sdp"] = sdp;
                mSignal->message(
                    handle, body, jsep, 10000,
                    [weak, done](bool ok, const Json::Value& reply, const std::string&) {
                        auto peer = weak.lock();
                        if (!ok || !peer || !reply["jsep"]["sdp"].isString()) {
                            done(false);
                            return;
                        }
                        peer->setRemote("answer", reply["jsep"]["sdp"].asString(), done);
                    });
            });
        });
    }
    // Leaves the way a crash would not: the session ends on the server at once.
    void close()
    {
        run([this] {
            mPeers.clear();
            if (mSignal) {
                mSignal->close();
            }
        });
    }

private:
    static GstPadProbeReturn alterFrame(GstPad*, GstPadProbeInfo* info, gpointer data)
    {
        auto* self = static_cast<RogueMember*>(data);
        GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
        if (!self->mAlter || !buffer) {
            return GST_PAD_PROBE_OK;
        }
        std::vector<uint8_t> bytes(gst_buffer_get_size(buffer));
        gst_buffer_extract(buffer, 0, bytes.data(), bytes.size());
        self->mAlter(bytes);
        GstBuffer* altered = gst_buffer_new_memdup(bytes.data(), bytes.size());
        gst_buffer_copy_into(altered, buffer, GST_BUFFER_COPY_METADATA, 0, -1);
        gst_buffer_unref(buffer);
        GST_PAD_PROBE_INFO_DATA(info) = altered;
        return GST_PAD_PROBE_OK;
    }

    // The payloader pushes a frame's packets as one list, or one buffer.
    static GstPadProbeReturn alterPacket(GstPad*, GstPadProbeInfo* info, gpointer data)
    {
        auto* self = static_cast<RogueMember*>(data);
        if (!self->mPacket) {
            return GST_PAD_PROBE_OK;
        }
        if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
            GstBufferList* list =
                gst_buffer_list_make_writable(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
            GST_PAD_PROBE_INFO_DATA(info) = list;
            gst_buffer_list_foreach(
                list,
                [](GstBuffer** buffer, guint, gpointer data) -> gboolean {
                    *buffer = gst_buffer_make_writable(*buffer);
                    static_cast<RogueMember*>(data)->alterRtp(*buffer);
                    return TRUE;
                },
                self);
        } else if (GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info)) {
            buffer = gst_buffer_make_writable(buffer);
            GST_PAD_PROBE_INFO_DATA(info) = buffer;
            self->alterRtp(buffer);
        }
        return GST_PAD_PROBE_OK;
    }
    void alterRtp(GstBuffer* buffer)
    {
        GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
        if (gst_rtp_buffer_map(buffer, GST_MAP_READWRITE, &rtp)) {
            bool marker = gst_rtp_buffer_get_marker(&rtp);
            mPacket(marker, static_cast<uint8_t*>(gst_rtp_buffer_get_payload(&rtp)),
                    gst_rtp_buffer_get_payload_len(&rtp));
            gst_rtp_buffer_set_marker(&rtp, marker);
            gst_rtp_buffer_unmap(&rtp);
        }
    }

    void run(std::function<void()> work)
    {
        call<bool>([work](std::function<void(bool)> done) {
            work();
            done(true);
        });
    }
    // Runs start on the member's thread and waits (bounded) for the value it hands to done.
    template <typename T> T call(std::function<void(std::function<void(T)>)> start)
    {
        auto promise = std::make_shared<std::promise<T>>();
        auto once = std::make_shared<std::atomic<bool>>(false);
        std::future<T> future = promise->get_future();
        vxrtc::invokeOn(mContext, [start, promise, once] {
            start([promise, once](T value) {
                if (!once->exchange(true)) {
                    promise->set_value(value);
                }
            });
        });
        // Bounds for a busy machine: the first offer of a process makes its DTLS key.
        if (future.wait_for(std::chrono::seconds(45)) != std::future_status::ready) {
            return T();
        }
        return future.get();
    }

    GMainContext* mContext;
    GMainLoop* mLoop;
    std::thread mThread;
    std::shared_ptr<vxrtc::JanusSignal> mSignal;
    std::vector<std::shared_ptr<vxrtc::WebRtcPeer>> mPeers;
    std::function<void(std::vector<uint8_t>&)> mAlter;
    PacketHook mPacket;
};
