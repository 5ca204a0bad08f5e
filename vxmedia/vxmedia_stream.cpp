// The RTMP stream: service, encoders, output, its events and its counters.
#include "vxmedia_internal.h"

#include <util/platform.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>

namespace vxm {

namespace {

constexpr int kReconnectRetries = 20;

// core_stop_stream was called for the current output (set under the state's lock; read by
// libobs's threads in the signal handlers).
std::atomic<bool> gStopRequested{false};
// ... while the output waited to reconnect: the stream ended as asked, whatever libobs says.
std::atomic<bool> gStopWhileReconnecting{false};
// The current output's end was reported: the host hears of it once.
std::atomic<bool> gStopReported{false};
// A reconnect attempt connected after the stop was asked for (its sender then reports the end).
std::atomic<bool> gStartAfterStop{false};
constexpr int kReconnectDelaySec = 2;

void report(const char* name, int code, const char* data)
{
    if (CoreCallback cb = gCallback.load())
        cb(name, code, data ? data : "");
}

// A reconnect attempt already under way when the stop came may still connect: the host, told
// that the stream ended, hears nothing more of it.
void onStart(void*, calldata_t*)
{
    if (gStopRequested)
        gStartAfterStop = true;
    else
        report("OBSStartStreaming", 0, "");
}

void onStop(void*, calldata_t* cd)
{
    noteNewDrawing();
    if (gStopReported.exchange(true))
        return;
    int code = static_cast<int>(calldata_int(cd, "code"));
    if (gStopWhileReconnecting)
        code = OBS_OUTPUT_SUCCESS;
    auto* output = static_cast<obs_output_t*>(calldata_ptr(cd, "output"));
    const char* err =
        code != OBS_OUTPUT_SUCCESS && output ? obs_output_get_last_error(output) : nullptr;
    report("OBSStopStreaming", code, err);
}

void onReconnect(void*, calldata_t*)
{
    if (!gStopRequested)
        report("OBSOutputReconnect", 0, "");
}

void onReconnectSuccess(void*, calldata_t*)
{
    if (!gStopRequested)
        report("OBSOutputReconnectSuccess", 0, "");
}

struct StartFailure
{
    int code;
    std::string why;
};

void reportStartFailureTask(void* param)
{
    std::unique_ptr<StartFailure> failure(static_cast<StartFailure*>(param));
    report("OBSStopStreaming", failure->code, failure->why.c_str());
}

// A stream that could not start ends like one that stopped on its own: with a stop event and its
// code, so the caller's live road ends and the host is told. Sent from libobs's task thread, as
// libobs sends its own stops, never from inside the caller's core_start_stream.
void reportStartFailure(int code, const std::string& why)
{
    obs_queue_task(OBS_TASK_DESTROY, reportStartFailureTask, new StartFailure{code, why}, false);
}

double now()
{
    return static_cast<double>(os_gettime_ns()) / 1e9;
}

// Samples the output's counters ten times a second, keeping the last two seconds.
void sampleLoop(obs_output_t* output)
{
    State& s = st();
    std::unique_lock<std::mutex> lock(s.statsMtx);
    while (!s.samplerStop) {
        StreamStats e{now(), obs_output_get_total_bytes(output),
                      obs_output_get_total_frames(output)};
        s.stats.push_back(e);
        while (s.stats.size() > 1 && e.t - s.stats.front().t > 2.0)
            s.stats.erase(s.stats.begin());
        s.statsCv.wait_for(lock, std::chrono::milliseconds(100), [&] { return s.samplerStop; });
    }
}

// The newest sample and the one closest to a second before it.
bool lastSecond(StreamStats& from, StreamStats& to)
{
    State& s = st();
    std::lock_guard<std::mutex> lock(s.statsMtx);
    if (s.stats.size() < 2)
        return false;
    to = s.stats.back();
    from = s.stats.front();
    for (const auto& e : s.stats)
        if (to.t - e.t >= 1.0)
            from = e;
    return to.t > from.t;
}

obs_data_t* videoEncoderSettings(int kbps)
{
    obs_data_t* v = obs_data_create();
    obs_data_set_int(v, "bitrate", kbps);
    obs_data_set_string(v, "rate_control", "CBR");
    obs_data_set_int(v, "keyint_sec", 2);
    obs_data_set_string(v, "preset", "veryfast");
    obs_data_set_string(v, "profile", "main");
    return v;
}

} // namespace

// Ends the counters' sampling thread and forgets its samples.
void stopSampler()
{
    State& s = st();
    if (s.sampler.joinable()) {
        {
            std::lock_guard<std::mutex> lock(s.statsMtx);
            s.samplerStop = true;
        }
        s.statsCv.notify_all();
        s.sampler.join();
    }
    std::lock_guard<std::mutex> lock(s.statsMtx);
    s.stats.clear();
    s.samplerStop = false;
}

void releaseStream()
{
    State& s = st();
    if (s.output && obs_output_active(s.output))
        obs_output_force_stop(s.output);
    stopSampler();
    if (s.output) {
        signal_handler_t* sh = obs_output_get_signal_handler(s.output);
        signal_handler_disconnect(sh, "start", onStart, nullptr);
        signal_handler_disconnect(sh, "stop", onStop, nullptr);
        signal_handler_disconnect(sh, "reconnect", onReconnect, nullptr);
        signal_handler_disconnect(sh, "reconnect_success", onReconnectSuccess, nullptr);
        obs_output_release(s.output);
        s.output = nullptr;
    }
    if (s.venc) {
        obs_encoder_release(s.venc);
        s.venc = nullptr;
    }
    if (s.aenc) {
        obs_encoder_release(s.aenc);
        s.aenc = nullptr;
    }
    if (s.service) {
        obs_service_release(s.service);
        s.service = nullptr;
    }
}

} // namespace vxm

using namespace vxm;

extern "C" {

bool core_start_stream(const char* url)
{
    noteNewDrawing();
    State& s = st();
    std::lock_guard<std::recursive_mutex> lock(s.mtx);
    if (!s.started || !url)
        return false;
    // A stream still running refuses a second start; one that was asked to stop and is still
    // draining is cut short, so that a new broadcast right after a stop really starts.
    if (s.output && !gStopRequested &&
        (obs_output_active(s.output) || obs_output_reconnecting(s.output)))
        return false;
    releaseStream();
    gStopRequested = false;
    gStopWhileReconnecting = false;
    gStopReported = false;
    gStartAfterStop = false;

    std::string u(url);
    auto slash = u.rfind('/');
    std::string server = slash == std::string::npos ? std::string() : u.substr(0, slash);
    std::string key = slash == std::string::npos ? u : u.substr(slash + 1);

    OBSDataAutoRelease svc = obs_data_create();
    obs_data_set_string(svc, "server", server.c_str());
    obs_data_set_string(svc, "key", key.c_str());
    s.service = obs_service_create(kIngestServiceId, "vx_service", svc, nullptr);

    OBSDataAutoRelease venc = videoEncoderSettings(s.bitrateKbps);
    s.venc = obs_video_encoder_create(s.encoderId.c_str(), "vx_video_encoder", venc, nullptr);
    OBSDataAutoRelease aenc = obs_data_create();
    obs_data_set_int(aenc, "bitrate", 128);
    s.aenc = obs_audio_encoder_create("ffmpeg_aac", "vx_audio_encoder", aenc, 0, nullptr);
    s.output = obs_output_create("rtmp_output", "vx_stream", nullptr, nullptr);
    if (!s.service || !s.venc || !s.aenc || !s.output) {
        blog(LOG_ERROR, "vxmedia: cannot create the stream's parts");
        releaseStream();
        reportStartFailure(OBS_OUTPUT_ERROR, "the stream's parts cannot be created");
        return false;
    }
    obs_encoder_set_video(s.venc, obs_get_video());
    obs_encoder_set_audio(s.aenc, obs_get_audio());
    obs_output_set_video_encoder(s.output, s.venc);
    obs_output_set_audio_encoder(s.output, s.aenc, 0);
    obs_output_set_service(s.output, s.service);
    obs_output_set_reconnect_settings(s.output, kReconnectRetries, kReconnectDelaySec);

    signal_handler_t* sh = obs_output_get_signal_handler(s.output);
    signal_handler_connect(sh, "start", onStart, nullptr);
    signal_handler_connect(sh, "stop", onStop, nullptr);
    signal_handler_connect(sh, "reconnect", onReconnect, nullptr);
    signal_handler_connect(sh, "reconnect_success", onReconnectSuccess, nullptr);

    if (!obs_output_start(s.output)) {
        // Mostly an encoder that cannot open (a hardware encoder without its device, say).
        const char* venc = obs_encoder_get_last_error(s.venc);
        const char* out = obs_output_get_last_error(s.output);
        const bool encoder = venc && *venc;
        std::string why = encoder ? std::string(venc) : std::string(out ? out : "");
        if (why.empty())
            why = "the output did not start";
        blog(LOG_ERROR, "vxmedia: the stream did not start with %s: %s", s.encoderId.c_str(),
             why.c_str());
        releaseStream();
        reportStartFailure(encoder ? OBS_OUTPUT_ENCODE_ERROR : OBS_OUTPUT_ERROR, why);
        return false;
    }
    s.samplerStop = false;
    s.sampler = std::thread(sampleLoop, s.output);
    blog(LOG_INFO, "vxmedia: streaming to %s with %s at %d kbit/s", server.c_str(),
         s.encoderId.c_str(), s.bitrateKbps);
    return true;
}

bool core_stop_stream(void)
{
    noteNewDrawing();
    State& s = st();
    std::lock_guard<std::recursive_mutex> lock(s.mtx);
    if (!s.output || !(obs_output_active(s.output) || obs_output_reconnecting(s.output)))
        return false;
    const bool wasReconnecting = obs_output_reconnecting(s.output);
    gStopWhileReconnecting = wasReconnecting;
    gStopRequested = true;
    obs_output_stop(s.output);
    // A stopped stream has no figures; its sampling thread does not wait for the next start.
    stopSampler();
    // Stopped while waiting to reconnect, libobs reports the stop before returning, unless the
    // connection dropped just before: then its sender, still counted as running, took the stop
    // as its own and ended without a word, and the output stayed half stopped (releasing it
    // would wait for ever). Its capture has already ended: ending it again completes the stop
    // and reports it. Nothing is sent while reconnecting: either way the host hears it now, once.
    if (wasReconnecting && !gStopReported) {
        blog(LOG_INFO, "vxmedia: the stop during the reconnect was not reported; completing it");
        if (!gStartAfterStop)
            obs_output_end_data_capture(s.output);
        if (!gStopReported.exchange(true))
            report("OBSStopStreaming", 0, "");
    }
    return true;
}

void core_get_stream_fps(int* fps)
{
    if (!fps)
        return;
    StreamStats a, b;
    *fps =
        lastSecond(a, b) ? static_cast<int>(std::lround((b.frames - a.frames) / (b.t - a.t))) : 0;
}

void core_get_stream_bitrate(double* kbps)
{
    if (!kbps)
        return;
    StreamStats a, b;
    *kbps = lastSecond(a, b) && b.bytes >= a.bytes
                ? double(b.bytes - a.bytes) * 8.0 / 1000.0 / (b.t - a.t)
                : 0.0;
}

void core_get_stream_dropframes_rate(int* dropped, double* rate_percent)
{
    State& s = st();
    std::lock_guard<std::recursive_mutex> lock(s.mtx);
    int d = 0, total = 0;
    if (s.output) {
        d = obs_output_get_frames_dropped(s.output);
        total = obs_output_get_total_frames(s.output);
    }
    if (dropped)
        *dropped = d;
    if (rate_percent)
        *rate_percent = total > 0 ? double(d) * 100.0 / double(total) : 0.0;
}

} // extern "C"
