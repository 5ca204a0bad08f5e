/*
 * Drives one webrtcbin through an offer or answer exchange and reports the results on the GLib
 * context given at construction. A local description passes from create through webrtcbin's
 * promise to described, which applies it, and then to gathered, which hands out the SDP when ICE
 * gathering completes or the timer fires. Callbacks hold only weak pointers, so results for a
 * destroyed peer are dropped. The object must be owned by a shared_ptr before create or setRemote,
 * which call shared_from_this. Once stop has run, callbacks still pending are not called.
 */
#include "WebRtcPeer.h"

#define GST_USE_UNSTABLE_API
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include "JanusSignal.h"

namespace vxrtc {

namespace {

// Travels with the promise and is deleted by its destroy notify; offer selects which reply field
// is read.
struct PromiseData
{
    std::weak_ptr<WebRtcPeer> peer;
    bool offer;
    GMainContext* context;
};

// The optional properties are looked up before they are set, because GLib warns about setting a
// property the object does not have.
void configureIce(GstElement* webrtc, const std::vector<std::string>& addresses)
{
    GObject* ice = nullptr;
    g_object_get(webrtc, "ice-agent", &ice, nullptr);
    if (!ice) {
        return;
    }
    // An empty list adds nothing and leaves the choice of local addresses to the agent.
    for (const std::string& address : addresses) {
        gboolean added = FALSE;
        g_signal_emit_by_name(ice, "add-local-ip-address", address.c_str(), &added);
    }
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "ice-tcp")) {
        g_object_set(ice, "ice-tcp", FALSE, nullptr);
    }
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) {
        // g_object_get returns a new reference here, as it does for ice, so both are released
        // after use.
        GObject* agent = nullptr;
        g_object_get(ice, "agent", &agent, nullptr);
        if (agent) {
            // libnice's UPnP sends SSDP multicast to the whole network; no use to us.
            g_object_set(agent, "upnp", FALSE, nullptr);
            g_object_unref(agent);
        }
    }
    g_object_unref(ice);
}

// A media line the other side turned down (port 0) may come without ICE credentials, which
// webrtcbin refuses for the whole description: it gets those of the line it is bundled with, so
// that the lines still in use go on.
void lendIceCredentials(GstSDPMessage* message)
{
    const char* ufrag = nullptr;
    const char* pwd = nullptr;
    for (guint i = 0; i < gst_sdp_message_medias_len(message) && !ufrag; ++i) {
        const GstSDPMedia* media = gst_sdp_message_get_media(message, i);
        ufrag = gst_sdp_media_get_attribute_val(media, "ice-ufrag");
        pwd = gst_sdp_media_get_attribute_val(media, "ice-pwd");
    }
    if (!ufrag || !pwd) {
        return;
    }
    // Copied so that the loop below does not depend on pointers into the message it changes.
    const std::string lentUfrag = ufrag, lentPwd = pwd;
    for (guint i = 0; i < gst_sdp_message_medias_len(message); ++i) {
        // The getter returns a const pointer into the message's own storage; the cast lets the
        // attributes be added in place.
        GstSDPMedia* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(message, i));
        if (gst_sdp_media_get_port(media) == 0 &&
            !gst_sdp_media_get_attribute_val(media, "ice-ufrag")) {
            gst_sdp_media_add_attribute(media, "ice-ufrag", lentUfrag.c_str());
            gst_sdp_media_add_attribute(media, "ice-pwd", lentPwd.c_str());
        }
    }
}

} // namespace

// Adds no reference to the pipeline although the destructor drops one, so the caller hands over
// its own. The lookup by name returns a separate reference for mWebrtc.
WebRtcPeer::WebRtcPeer(GMainContext* context, GstElement* pipeline,
                       const std::vector<std::string>& iceAddresses)
    : mContext(context), mPipeline(pipeline)
{
    mWebrtc = gst_bin_get_by_name(GST_BIN(pipeline), "rtc");
    if (mWebrtc) {
        configureIce(mWebrtc, iceAddresses);
    }
}

WebRtcPeer::~WebRtcPeer()
{
    // The pipeline must reach the NULL state before its last reference goes.
    stop();
    if (mWebrtc) {
        gst_object_unref(mWebrtc);
    }
    gst_object_unref(mPipeline);
}

bool WebRtcPeer::play()
{
    // An asynchronous state change also counts as success; only an immediate failure returns
    // false.
    return gst_element_set_state(mPipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
}

void WebRtcPeer::stop()
{
    if (mStopped) {
        return;
    }
    // Set first, so that calls already queued on the context return without acting.
    mStopped = true;
    mSdpDone = nullptr;
    if (mGatherTimer) {
        // Destroying detaches the source from the context; the unref then drops the reference kept
        // since its creation.
        g_source_destroy(mGatherTimer);
        g_source_unref(mGatherTimer);
        mGatherTimer = nullptr;
    }
    if (mWebrtc && mGatherHandler) {
        g_signal_handler_disconnect(mWebrtc, mGatherHandler);
        mGatherHandler = 0;
    }
    gst_element_set_state(mPipeline, GST_STATE_NULL);
}

void WebRtcPeer::createOffer(int gatherTimeoutMs, SdpDone done)
{
    create(true, gatherTimeoutMs, std::move(done));
}

void WebRtcPeer::createAnswer(int gatherTimeoutMs, SdpDone done)
{
    create(false, gatherTimeoutMs, std::move(done));
}

void WebRtcPeer::create(bool offer, int gatherTimeoutMs, SdpDone done)
{
    // This failure is reported before create returns, with an empty reason; other results arrive
    // later through the context.
    if (!mWebrtc || mStopped) {
        done(false, "");
        return;
    }
    mSdpDone = std::move(done);
    std::weak_ptr<WebRtcPeer> weak = shared_from_this();
    // The timer starts before the description is requested, so one limit covers both creation and
    // gathering: with 3000 ms, a creation that takes 200 ms leaves 2800 ms for candidates. If it
    // fires before a local description exists, gathered reports failure with empty text.
    GSource* timer = g_timeout_source_new(static_cast<guint>(gatherTimeoutMs));
    struct TimerData
    {
        std::weak_ptr<WebRtcPeer> peer;
    };
    g_source_set_callback(
        timer,
        [](gpointer data) -> gboolean {
            if (auto peer = static_cast<TimerData*>(data)->peer.lock()) {
                peer->gathered(); // send what has been gathered so far
            }
            return G_SOURCE_REMOVE;
        },
        new TimerData{weak}, [](gpointer data) { delete static_cast<TimerData*>(data); });
    g_source_attach(timer, mContext);
    mGatherTimer = timer;

    auto* data = new PromiseData{weak, offer, mContext};
    GstPromise* promise = gst_promise_new_with_change_func(
        [](GstPromise* promise, gpointer user) {
            // On webrtcbin's thread: only hand the description over to the session's thread.
            auto* pd = static_cast<PromiseData*>(user);
            // The reply belongs to the promise, but gst_structure_get copies the description out,
            // so the queued call can use it after the promise is gone.
            const GstStructure* reply = gst_promise_get_reply(promise);
            GstWebRTCSessionDescription* description = nullptr;
            // This text also remains when a reply carries neither a description nor an error.
            std::string why = "no reply";
            if (reply) {
                gst_structure_get(reply, pd->offer ? "offer" : "answer",
                                  GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &description, nullptr);
                GError* error = nullptr;
                if (!description &&
                    gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr) && error) {
                    why = error->message;
                    g_error_free(error);
                }
            }
            std::weak_ptr<WebRtcPeer> peer = pd->peer;
            invokeOn(pd->context, [peer, description, why]() {
                auto p = peer.lock();
                if (p) {
                    p->described(description, why);
                }
                // The queued call owns the copy and frees it even when the peer no longer exists.
                if (description) {
                    gst_webrtc_session_description_free(description);
                }
            });
        },
        data, [](gpointer user) { delete static_cast<PromiseData*>(user); });
    g_signal_emit_by_name(mWebrtc, offer ? "create-offer" : "create-answer", nullptr, promise);
}

// The description becomes the local one; the SDP is read once ICE gathering has completed.
void WebRtcPeer::described(GstWebRTCSessionDescription* description, const std::string& why)
{
    if (mStopped) {
        return;
    }
    if (!description) {
        // The timer is left running here; when it fires, gathered finds no callback and returns.
        if (auto done = std::move(mSdpDone)) {
            done(false, why);
        }
        return;
    }
    g_signal_emit_by_name(mWebrtc, "set-local-description", description, nullptr);
    struct GatherData
    {
        std::weak_ptr<WebRtcPeer> peer;
        GMainContext* context;
    };
    // Connected before the state is read, so a completion between the two steps still triggers the
    // handler. In the opposite order it could be missed and the caller would wait for the timer.
    mGatherHandler = g_signal_connect_data(
        mWebrtc, "notify::ice-gathering-state", G_CALLBACK(onGatheringState),
        new GatherData{shared_from_this(), mContext},
        [](gpointer data, GClosure*) { delete static_cast<GatherData*>(data); }, GConnectFlags(0));
    GstWebRTCICEGatheringState state;
    g_object_get(mWebrtc, "ice-gathering-state", &state, nullptr);
    if (state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) {
        gathered();
    }
}

// Runs for each change of the gathering state, and passes only completion on to the session's
// context.
void WebRtcPeer::onGatheringState(GstElement* webrtc, GParamSpec*, gpointer data)
{
    GstWebRTCICEGatheringState state;
    g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
    if (state != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) {
        return;
    }
    struct GatherData
    {
        std::weak_ptr<WebRtcPeer> peer;
        GMainContext* context;
    };
    auto* gd = static_cast<GatherData*>(data);
    std::weak_ptr<WebRtcPeer> peer = gd->peer;
    invokeOn(gd->context, [peer]() {
        if (auto p = peer.lock()) {
            p->gathered();
        }
    });
}

void WebRtcPeer::gathered()
{
    // The timer, the gathering signal and the check in described can all lead here; the first
    // takes mSdpDone and later ones return.
    if (mStopped || !mSdpDone) {
        return;
    }
    // The timer's own callback may be what is running; GLib allows a source to be destroyed during
    // its dispatch.
    if (mGatherTimer) {
        g_source_destroy(mGatherTimer);
        g_source_unref(mGatherTimer);
        mGatherTimer = nullptr;
    }
    GstWebRTCSessionDescription* local = nullptr;
    g_object_get(mWebrtc, "local-description", &local, nullptr);
    std::string sdp;
    if (local) {
        gchar* text = gst_sdp_message_as_text(local->sdp);
        sdp = text ? text : "";
        g_free(text);
        gst_webrtc_session_description_free(local);
    }
    // Moved to a local first, so the callback can start another create without its new mSdpDone
    // being overwritten.
    auto done = std::move(mSdpDone);
    done(!sdp.empty(), sdp);
}

// Bad SDP text, a missing webrtcbin or a stopped peer calls done(false) before returning;
// otherwise done is called later on the context.
void WebRtcPeer::setRemote(const std::string& type, const std::string& sdp,
                           std::function<void(bool)> done)
{
    GstSDPMessage* message = nullptr;
    if (!mWebrtc || mStopped ||
        gst_sdp_message_new_from_text(sdp.c_str(), &message) != GST_SDP_OK) {
        if (message) {
            gst_sdp_message_free(message);
        }
        done(false);
        return;
    }
    lendIceCredentials(message);
    // Takes ownership of message, so freeing the description at the end frees both. A type other
    // than "offer" is treated as an answer.
    GstWebRTCSessionDescription* description = gst_webrtc_session_description_new(
        type == "offer" ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER, message);
    struct SetData
    {
        std::weak_ptr<WebRtcPeer> peer;
        GMainContext* context;
        std::function<void(bool)> done;
        int delayMs;
    };
    // The delay is copied now, so changing it later does not affect a call already under way.
    auto* data = new SetData{shared_from_this(), mContext, std::move(done), mRemoteReportDelayMs};
    GstPromise* promise = gst_promise_new_with_change_func(
        [](GstPromise* promise, gpointer user) {
            auto* sd = static_cast<SetData*>(user);
            const GstStructure* reply = gst_promise_get_reply(promise);
            // Only an "error" field means failure; success may come with no reply at all.
            const bool ok = !(reply && gst_structure_has_field(reply, "error"));
            std::weak_ptr<WebRtcPeer> peer = sd->peer;
            auto finish = std::move(sd->done);
            invokeOn(
                sd->context,
                [peer, finish, ok]() {
                    if (auto p = peer.lock()) {
                        if (!p->mStopped && finish) {
                            finish(ok);
                        }
                    }
                },
                sd->delayMs);
        },
        data, [](gpointer user) { delete static_cast<SetData*>(user); });
    g_signal_emit_by_name(mWebrtc, "set-remote-description", description, promise);
    gst_webrtc_session_description_free(description);
}

} // namespace vxrtc
