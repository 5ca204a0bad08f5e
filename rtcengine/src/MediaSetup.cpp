#include "MediaSetup.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <gst/gst.h>
#include <libsoup/soup.h>
#include <openssl/crypto.h>

#include "ChannelSession.h"

namespace vxrtc {

namespace {

std::mutex gMutex;
std::condition_variable gDone;
bool gStarted = false;
int gState = 0; // 0 running, 1 ready, -1 unusable
const char* const kSoundElements[] = {
    "pulsesrc",   "pulsesink",    "webrtcdsp",    "webrtcechoprobe", "opusenc", "opusdec",
    "rtpopuspay", "rtpopusdepay", "audioconvert", "audioresample",   "fakesink"};
std::atomic<bool> gExiting{false};
std::once_flag gCertificateOnce;
std::atomic<bool> gCertificateStarted{false};

int setUp()
{
    GError* error = nullptr;
    const bool ok = gst_init_check(nullptr, nullptr, &error);
    g_clear_error(&error);
    if (!ok) {
        return -1;
    }
    // Each element's plug-in (and the libraries under it) is loaded now: loading takes the
    // dynamic loader's lock, which the host's rendering threads also meet.
    const struct
    {
        const char* name;
        bool needed;
    } elements[] = {{"webrtcbin", true},   {"nicesrc", true},     {"dtlssrtpenc", true},
                    {"dtlssrtpdec", true}, {"vp8enc", true},      {"vp8dec", true},
                    {"rtpvp8pay", true},   {"rtpvp8depay", true}, {"appsrc", true},
                    {"appsink", true},     {"queue", true},       {"nicesink", false},
                    {"srtpenc", false},    {"srtpdec", false},    {"rtpbin", false}};
    auto load = [](const char* name) {
        GstElementFactory* factory = gst_element_factory_find(name);
        GstPluginFeature* loaded =
            factory ? gst_plugin_feature_load(GST_PLUGIN_FEATURE(factory)) : nullptr;
        if (factory) {
            gst_object_unref(factory);
        }
        if (loaded) {
            gst_object_unref(loaded);
        }
        return loaded != nullptr;
    };
    for (const auto& element : elements) {
        if (!load(element.name) && element.needed) {
            return -1;
        }
    }
    // Sound is optional: without it a co-host carries pictures.
    for (const char* name : kSoundElements) {
        load(name);
    }
    // The same for the signalling's network modules (proxy resolver, TLS, network monitor).
    g_object_unref(soup_session_new());
    g_tls_backend_get_default();
    g_proxy_resolver_get_default();
    return 1;
}

} // namespace

std::string missingSoundElement()
{
    for (const char* name : kSoundElements) {
        GstElementFactory* factory = gst_element_factory_find(name);
        if (!factory) {
            return name;
        }
        gst_object_unref(factory);
    }
    return "";
}

void mediaExiting()
{
    gExiting = true;
}

void finishCertificate()
{
    if (gCertificateStarted.load()) {
        makeCertificate(); // returns once the one in progress is made
    }
}

bool mediaReady()
{
    std::lock_guard<std::mutex> lock(gMutex);
    return gState == 1;
}

void makeCertificate()
{
    std::call_once(gCertificateOnce, [] {
        gCertificateStarted = true;
        if (!gExiting.load()) {
            if (GstElement* dtls = gst_element_factory_make("dtlssrtpdec", nullptr)) {
                gst_object_unref(dtls);
            }
        }
    });
}

void prepareMedia()
{
    {
        std::lock_guard<std::mutex> lock(gMutex);
        if (gStarted) {
            return;
        }
        gStarted = true;
    }
    // OpenSSL (under GStreamer's DTLS, and the certificate made below) cleans itself up in an
    // exit handler. Ours, registered after it, runs before it: the set-up and the sessions
    // still running at exit are stopped and waited for (bounded) while OpenSSL is still there.
    OPENSSL_init_crypto(0, nullptr);
    std::atexit([] { ChannelSession::stopAllAtExit(3000); });
    ChannelSession::spawnDetached([] {
        const int state = setUp();
        std::lock_guard<std::mutex> lock(gMutex);
        gState = state;
        gDone.notify_all();
    });
}

int waitForMedia(int timeoutMs, bool (*stop)(const void*), const void* context)
{
    prepareMedia();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock<std::mutex> lock(gMutex);
    while (gState == 0 && !stop(context) && std::chrono::steady_clock::now() < deadline) {
        gDone.wait_for(lock, std::chrono::milliseconds(20));
    }
    return gState;
}

} // namespace vxrtc
