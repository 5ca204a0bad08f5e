// The RTMP stream: service, encoders, output, its events and its counters.
#include "vxmedia_internal.h"

#include <util/platform.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace vxm {

namespace {

// A lost connection is retried by vxmedia itself (libobs's own retries are off: libobs drops a
// retry that comes while the lost connection's encoders are still stopping, and then waits for
// ever). The first retry comes after kReconnectDelayMs, each next one waits 1.5 times longer (at
// most kReconnectDelayMaxMs); after kReconnectRetries failed retries the stream ends with
// OBS_OUTPUT_DISCONNECTED. Tests shorten the first delay with kReconnectDelayEnv.
constexpr int kReconnectRetries = 20;
constexpr int kReconnectDelayMs = 2000;
constexpr double kReconnectGrowth = 1.5;
constexpr int kReconnectDelayMaxMs = 15 * 60 * 1000;
constexpr const char* kReconnectDelayEnv = "VXMEDIA_RECONNECT_DELAY_MS";

enum class Phase
{
    Live,       // started, or starting for the first time: libobs tells what happens
    Waiting,    // the connection was lost: the retry thread restarts the output when due
    Restarting, // the output was started again and is connecting
};

// What the signal handlers, the retry thread and the public functions know of the current
// output. The mutex is never held while calling the callback or a libobs function that waits for
// libobs's threads (starting and stopping the output).
struct Retry
{
    std::mutex mtx;
    std::condition_variable cv;
    uintptr_t generation = 0; // of the current output; its signal handlers carry it
    Phase phase = Phase::Live;
    int attempts = 0; // retries since the connection was lost
    int delayMs = 0;  // of the last retry
    int firstDelayMs = kReconnectDelayMs;
    std::chrono::steady_clock::time_point due;
    bool stopRequested = false; // core_stop_stream was called for the current output
    bool stopReported = false;  // the current output's end was reported: the host hears it once
    bool quit = false;          // the retry thread ends
    int reporting = 0;          // events decided and not yet delivered
    std::thread thread;
};
// Never destroyed, as the state: libobs threads may outlive static destructors.
Retry& gRetry = *new Retry;
// Events this thread is delivering (a stop asked for from inside the callback).
thread_local int tReporting = 0;

void report(const char* name, int code, const char* data)
{
    if (CoreCallback cb = gCallback.load())
        cb(name, code, data ? data : "");
}

struct Event
{
    const char* name = nullptr; // none
    int code = 0;
    std::string data;
};

// Called under gRetry.mtx: the event is on its way, so a stop reported elsewhere comes after it.
Event decide(const char* name, int code, std::string data = std::string())
{
    ++gRetry.reporting;
    return Event{name, code, std::move(data)};
}

void deliver(const Event& e)
{
    if (!e.name)
        return;
    ++tReporting;
    report(e.name, e.code, e.data.c_str());
    --tReporting;
    std::lock_guard<std::mutex> lock(gRetry.mtx);
    --gRetry.reporting;
    gRetry.cv.notify_all();
}

void deliverTask(void* param)
{
    std::unique_ptr<Event> e(static_cast<Event*>(param));
    deliver(*e);
}

std::string lastError(obs_output_t* output)
{
    const char* err = output ? obs_output_get_last_error(output) : nullptr;
    return err ? err : "";
}

bool current(void* param)
{
    return reinterpret_cast<uintptr_t>(param) == gRetry.generation;
}

// Under gRetry.mtx: the connection is lost or a retry failed. Schedules the next retry, or ends
// the stream when they are used up.
Event connectionLost(obs_output_t* output)
{
    Retry& r = gRetry;
    if (r.attempts >= kReconnectRetries) {
        blog(LOG_WARNING, "vxmedia: the stream's connection did not come back after %d retries",
             r.attempts);
        r.phase = Phase::Live;
        r.stopReported = true;
        return decide("OBSStopStreaming", OBS_OUTPUT_DISCONNECTED, lastError(output));
    }
    r.delayMs = r.attempts == 0 ? r.firstDelayMs
                                : static_cast<int>(std::min<double>(r.delayMs * kReconnectGrowth,
                                                                    kReconnectDelayMaxMs));
    ++r.attempts;
    r.phase = Phase::Waiting;
    r.due = std::chrono::steady_clock::now() + std::chrono::milliseconds(r.delayMs);
    r.cv.notify_all();
    blog(LOG_INFO, "vxmedia: the stream's connection is lost; retry %d of %d in %d ms", r.attempts,
         kReconnectRetries, r.delayMs);
    return decide("OBSOutputReconnect", 0);
}

// A retry that connected after the stop was asked for is stopped by core_stop_stream: the host,
// told that the stream ended, hears nothing more of it.
void onStart(void* param, calldata_t*)
{
    Event e;
    {
        std::lock_guard<std::mutex> lock(gRetry.mtx);
        if (!current(param) || gRetry.stopRequested)
            return;
        if (gRetry.phase == Phase::Restarting) {
            blog(LOG_INFO, "vxmedia: the stream is connected again");
            gRetry.phase = Phase::Live;
            gRetry.attempts = 0;
            e = decide("OBSOutputReconnectSuccess", 0);
        } else {
            e = decide("OBSStartStreaming", 0);
        }
    }
    deliver(e);
}

void onStop(void* param, calldata_t* cd)
{
    noteNewDrawing();
    const int code = static_cast<int>(calldata_int(cd, "code"));
    auto* output = static_cast<obs_output_t*>(calldata_ptr(cd, "output"));
    Event e;
    {
        std::lock_guard<std::mutex> lock(gRetry.mtx);
        Retry& r = gRetry;
        if (!current(param) || r.stopReported)
            return;
        if (r.stopRequested) {
            // Asked for: the stream ended as asked, whatever else happened to it meanwhile.
            r.stopReported = true;
            e = decide("OBSStopStreaming", OBS_OUTPUT_SUCCESS);
        } else if (r.phase == Phase::Waiting) {
            return; // nothing of the output runs while a retry is due
        } else if ((r.phase == Phase::Restarting && code != OBS_OUTPUT_SUCCESS) ||
                   code == OBS_OUTPUT_DISCONNECTED) {
            e = connectionLost(output);
        } else {
            r.stopReported = true;
            e = decide("OBSStopStreaming", code,
                       code != OBS_OUTPUT_SUCCESS ? lastError(output) : std::string());
        }
    }
    deliver(e);
}

// The retry thread of one output: when a retry is due, and once the lost connection has wound
// down (its encoders may take longer to stop than the delay) and its events are delivered, starts
// the output again with the same encoders and service.
void retryLoop(obs_output_t* output)
{
    Retry& r = gRetry;
    std::unique_lock<std::mutex> lock(r.mtx);
    for (;;) {
        r.cv.wait(lock, [&] { return r.quit || r.phase == Phase::Waiting; });
        if (r.quit || r.cv.wait_until(lock, r.due, [&] { return r.quit; }))
            return;
        while (!r.quit && (obs_output_active(output) || r.reporting > 0))
            r.cv.wait_for(lock, std::chrono::milliseconds(10));
        if (r.quit)
            return;
        r.phase = Phase::Restarting;
        lock.unlock();
        blog(LOG_INFO, "vxmedia: starting the stream again");
        const bool started = obs_output_start(output);
        lock.lock();
        if (started || r.quit || r.phase != Phase::Restarting)
            continue;
        blog(LOG_WARNING, "vxmedia: the stream did not start again: %s", lastError(output).c_str());
        // Delivered by libobs's task thread: a callback that stops the stream joins this thread.
        obs_queue_task(OBS_TASK_DESTROY, deliverTask, new Event(connectionLost(output)), false);
    }
}

// Ends the current output's retry thread; a retry that was due does not start any more.
void endRetries()
{
    {
        std::lock_guard<std::mutex> lock(gRetry.mtx);
        gRetry.quit = true;
        gRetry.cv.notify_all();
    }
    if (gRetry.thread.joinable())
        gRetry.thread.join();
}

// Reports the stop asked for during a retry, after the events already on their way; never with
// the state's lock held, as those events' callbacks may be waiting for it.
void reportAskedStop()
{
    {
        std::unique_lock<std::mutex> lock(gRetry.mtx);
        if (!gRetry.cv.wait_for(lock, std::chrono::seconds(5),
                                [] { return gRetry.reporting <= tReporting; }))
            blog(LOG_WARNING, "vxmedia: an event's callback has not returned for 5 s");
        ++gRetry.reporting;
    }
    deliver(Event{"OBSStopStreaming", OBS_OUTPUT_SUCCESS, std::string()});
}

int firstRetryDelayMs()
{
    const char* v = getenv(kReconnectDelayEnv);
    if (!v || !*v)
        return kReconnectDelayMs;
    char* end = nullptr;
    const long ms = strtol(v, &end, 10);
    if (*end || ms < 0 || ms > kReconnectDelayMaxMs)
        return kReconnectDelayMs;
    return static_cast<int>(ms);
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
    endRetries();
    Phase phase;
    void* generation;
    {
        std::lock_guard<std::mutex> lock(gRetry.mtx);
        phase = gRetry.phase;
        generation = reinterpret_cast<void*>(gRetry.generation);
    }
    // A retry that is connecting is not active yet, but its connection must end too.
    if (s.output && (obs_output_active(s.output) || phase == Phase::Restarting))
        obs_output_force_stop(s.output);
    stopSampler();
    if (s.output) {
        signal_handler_t* sh = obs_output_get_signal_handler(s.output);
        signal_handler_disconnect(sh, "start", onStart, generation);
        signal_handler_disconnect(sh, "stop", onStop, generation);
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
    // A stream still running (or retrying its lost connection) refuses a second start; one that
    // was asked to stop and is still draining is cut short, so that a new broadcast right after a
    // stop really starts.
    if (s.output) {
        std::lock_guard<std::mutex> retryLock(gRetry.mtx);
        if (!gRetry.stopRequested && (obs_output_active(s.output) || gRetry.phase != Phase::Live))
            return false;
    }
    releaseStream();
    {
        std::lock_guard<std::mutex> retryLock(gRetry.mtx);
        Retry& r = gRetry;
        ++r.generation;
        r.phase = Phase::Live;
        r.attempts = 0;
        r.delayMs = 0;
        r.firstDelayMs = firstRetryDelayMs();
        r.stopRequested = false;
        r.stopReported = false;
        r.quit = false;
    }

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
    obs_output_set_reconnect_settings(s.output, 0, 0); // retried here, see connectionLost

    void* generation = reinterpret_cast<void*>(gRetry.generation);
    signal_handler_t* sh = obs_output_get_signal_handler(s.output);
    signal_handler_connect(sh, "start", onStart, generation);
    signal_handler_connect(sh, "stop", onStop, generation);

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
    gRetry.thread = std::thread(retryLoop, s.output);
    blog(LOG_INFO, "vxmedia: streaming to %s with %s at %d kbit/s", server.c_str(),
         s.encoderId.c_str(), s.bitrateKbps);
    return true;
}

bool core_stop_stream(void)
{
    noteNewDrawing();
    State& s = st();
    bool reportHere = false;
    {
        std::lock_guard<std::recursive_mutex> lock(s.mtx);
        if (!s.output)
            return false;
        Phase phase;
        {
            std::lock_guard<std::mutex> retryLock(gRetry.mtx);
            Retry& r = gRetry;
            if (r.stopRequested)
                return obs_output_active(s.output);
            phase = r.phase;
            if (phase == Phase::Live && !obs_output_active(s.output))
                return false;
            r.stopRequested = true;
            // While retrying, nothing of libobs's may report the stop: it is reported here, once.
            if (phase != Phase::Live) {
                reportHere = !r.stopReported;
                r.stopReported = true;
            }
        }
        endRetries(); // no retry starts any more; the phase stays as it is now
        if (phase == Phase::Live)
            obs_output_stop(s.output);
        else if (phase == Phase::Restarting)
            obs_output_force_stop(s.output); // the retry under way connects no more
        // A stopped stream has no figures; its sampling thread does not wait for the next start.
        stopSampler();
    }
    if (reportHere) {
        blog(LOG_INFO, "vxmedia: the stream was stopped while its connection was lost");
        reportAskedStop();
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
