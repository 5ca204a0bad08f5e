// One webrtcbin in a pipeline of its own, with offer/answer steps that report back on the
// session's GLib context. ICE is set up the same way everywhere: no ICE-TCP, no UPnP, and
// only the configured local addresses when there are any.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gst/gst.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

namespace vxrtc {

class WebRtcPeer : public std::enable_shared_from_this<WebRtcPeer>
{
public:
    using SdpDone = std::function<void(bool ok, const std::string& sdp)>;

    // Takes the pipeline (holding a webrtcbin named "rtc"); null webrtc() when it has none.
    WebRtcPeer(GMainContext* context, GstElement* pipeline,
               const std::vector<std::string>& iceAddresses);
    ~WebRtcPeer();

    GstElement* pipeline() const { return mPipeline; }
    GstElement* webrtc() const { return mWebrtc; }

    bool play();
    // Creates the offer (publisher) or, after setRemote, the answer (subscriber); done gets the
    // local description once ICE gathering completed or after gatherTimeoutMs (on failure, the
    // reason instead).
    void createOffer(int gatherTimeoutMs, SdpDone done);
    void createAnswer(int gatherTimeoutMs, SdpDone done);
    // type "offer" or "answer".
    void setRemote(const std::string& type, const std::string& sdp, std::function<void(bool)> done);
    // setRemote's done runs this much later than the description was applied (tests: a busy
    // machine's session thread learns it late, after the connection may already be up).
    void setRemoteReportDelay(int ms) { mRemoteReportDelayMs = ms; }
    // Stops the pipeline; returns when its streaming threads are done. Not on a streaming thread.
    void stop();

private:
    void create(bool offer, int gatherTimeoutMs, SdpDone done);
    void described(GstWebRTCSessionDescription* description, const std::string& why);
    void gathered();
    static void onGatheringState(GstElement*, GParamSpec*, gpointer data);

    GMainContext* mContext;
    GstElement* mPipeline;
    GstElement* mWebrtc = nullptr;
    SdpDone mSdpDone;
    GSource* mGatherTimer = nullptr;
    gulong mGatherHandler = 0;
    bool mStopped = false;
    int mRemoteReportDelayMs = 0;
};

} // namespace vxrtc
