#include "MediaSetup.h"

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

int setUp()
{
    GError* error = nullptr;
    const bool ok = gst_init_check(nullptr, nullptr, &error);
    g_clear_error(&error);
    if (!ok) {
        return -1;
    }
    // OpenSSL (under GStreamer's DTLS) cleans itself up in an exit handler. Ours, registered
    // after it, runs before it: sessions still running at exit are stopped and waited for
    // (bounded) while OpenSSL is still there.
    OPENSSL_init_crypto(0, nullptr);
    std::atexit([] { ChannelSession::stopAllAtExit(3000); });
    // Each element once: its plug-in (and the libraries under it) is loaded now. Loading takes
    // the dynamic loader's lock, which the host's rendering threads also meet. The first DTLS
    // element makes GStreamer's certificate (an RSA key), once per process: made here, neither
    // a first join waits for it nor a thread of webrtcbin's makes it while the process exits.
    const struct
    {
        const char* name;
        bool needed;
    } elements[] = {{"webrtcbin", true},   {"nicesrc", true},     {"dtlssrtpenc", true},
                    {"dtlssrtpdec", true}, {"vp8enc", true},      {"vp8dec", true},
                    {"rtpvp8pay", true},   {"rtpvp8depay", true}, {"appsrc", true},
                    {"appsink", true},     {"queue", true},       {"nicesink", false},
                    {"srtpenc", false},    {"srtpdec", false},    {"rtpbin", false}};
    for (const auto& element : elements) {
        GstElement* made = gst_element_factory_make(element.name, nullptr);
        if (made) {
            gst_object_unref(made);
        } else if (element.needed) {
            return -1;
        }
    }
    // The same for the signalling's network modules (proxy resolver, TLS, network monitor).
    g_object_unref(soup_session_new());
    g_tls_backend_get_default();
    g_proxy_resolver_get_default();
    return 1;
}

} // namespace

void prepareMedia()
{
    {
        std::lock_guard<std::mutex> lock(gMutex);
        if (gStarted) {
            return;
        }
        gStarted = true;
    }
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
