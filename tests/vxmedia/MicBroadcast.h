// A short broadcast of vxmedia's scene to a local ingest, and what its recording sounds like
// (Sound.h). For tests whose process has no main window: it takes vxmedia's event callback.
#pragma once

#include "RtmpIngest.h"
#include "Sound.h"

#include <obs.hpp>
#include <util/platform.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace vxtest {

namespace micbroadcast {

inline std::atomic<int> starts{0}, stops{0};

inline void onEvent(const char* name, int, const char*)
{
    if (strcmp(name, "OBSStartStreaming") == 0)
        ++starts;
    else if (strcmp(name, "OBSStopStreaming") == 0)
        ++stops;
}

// Waits (bounded) until the counter passes `from`.
inline bool waitPast(const std::atomic<int>& counter, int from, int seconds)
{
    for (int i = 0; i < seconds * 50 && counter.load() <= from; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return counter.load() > from;
}

inline std::string& lastMix()
{
    static std::string text;
    return text;
}

} // namespace micbroadcast

// Waits (bounded) until the microphone has delivered half a second of sound: a sound server may
// hand over its first block only seconds after the capture started.
inline bool waitForMicrophone(int seconds)
{
    OBSSourceAutoRelease mic = obs_get_source_by_name("audio_input_capture");
    if (!mic)
        return false;
    static std::atomic<uint64_t> heard{0};
    heard = 0;
    auto onAudio = [](void*, obs_source_t*, const audio_data* audio, bool) {
        const auto* left = reinterpret_cast<const float*>(audio->data[0]);
        for (uint32_t i = 0; left && i < audio->frames; ++i)
            if (left[i] != 0.0f) {
                heard += audio->frames;
                break;
            }
    };
    obs_source_add_audio_capture_callback(mic, onAudio, nullptr);
    for (int i = 0; i < seconds * 50 && heard < kSoundRate / 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    obs_source_remove_audio_capture_callback(mic, onAudio, nullptr);
    return heard >= kSoundRate / 2;
}

// The broadcast's mix (track 1, as libobs hands it to the encoders), tick by tick: whether it
// carries sound yet, and for a failure's message its level over time beside how much sound the
// microphone delivered when. The microphone's own delivery can run ahead of the mix, which places
// sound by its timestamps; a pause in the delivery (a starved sound server or capture thread)
// becomes silence in the mix.
class MixMonitor
{
public:
    MixMonitor() : mic_(obs_get_source_by_name("audio_input_capture"))
    {
        obs_add_raw_audio_callback(0, nullptr, &MixMonitor::onMix, this);
        if (mic_)
            obs_source_add_audio_capture_callback(mic_, &MixMonitor::onMic, this);
    }
    // Returns once no callback runs any more (libobs disconnects under the callbacks' locks).
    ~MixMonitor()
    {
        if (mic_)
            obs_source_remove_audio_capture_callback(mic_, &MixMonitor::onMic, this);
        obs_remove_raw_audio_callback(0, &MixMonitor::onMix, this);
    }
    MixMonitor(const MixMonitor&) = delete;
    MixMonitor& operator=(const MixMonitor&) = delete;

    // Waits (bounded) until the mix has carried sound for `seconds` without a silent tick.
    bool waitForSound(double seconds, int deadlineSeconds) const
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(deadlineSeconds);
        while (std::chrono::steady_clock::now() < until) {
            {
                std::lock_guard<std::mutex> lock(m_);
                if (soundFor_ >= seconds)
                    return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // In 100 ms windows from `zero` (os_gettime_ns): the mix's level by its timestamps, and the
    // microphone's sound by the time it arrived.
    std::string timeline(uint64_t zero) const
    {
        struct Window
        {
            double squares = 0;
            size_t mixed = 0, arrived = 0;
        };
        std::map<long, Window> windows;
        const auto at = [&](uint64_t t) {
            return static_cast<long>(std::floor((double(t) - double(zero)) / 1e8));
        };
        {
            std::lock_guard<std::mutex> lock(m_);
            for (const Tick& t : ticks_) {
                Window& w = windows[at(t.at)];
                w.squares += t.squares;
                w.mixed += t.frames;
            }
            for (const auto& a : arrivals_)
                windows[at(a.first)].arrived += a.second;
        }
        std::string out = "time, mix level, microphone frames arrived\n";
        char line[80];
        for (const auto& w : windows) {
            const double rms = w.second.mixed ? std::sqrt(w.second.squares / w.second.mixed) : 0;
            snprintf(line, sizeof line, "%+.1fs %.1fdB %zu\n", w.first / 10.0,
                     rms > 0 ? 20.0 * std::log10(rms) : -120.0, w.second.arrived);
            out += line;
        }
        return out;
    }

private:
    struct Tick
    {
        uint64_t at;
        double squares;
        size_t frames;
    };

    static void onMix(void* param, size_t, audio_data* audio)
    {
        auto* self = static_cast<MixMonitor*>(param);
        const auto* left = reinterpret_cast<const float*>(audio->data[0]);
        double squares = 0;
        for (uint32_t i = 0; left && i < audio->frames; ++i)
            squares += double(left[i]) * double(left[i]);
        const bool sound = squares > 0;
        std::lock_guard<std::mutex> lock(self->m_);
        self->ticks_.push_back({audio->timestamp, squares, audio->frames});
        self->soundFor_ = sound ? self->soundFor_ + double(audio->frames) / kSoundRate : 0;
    }

    static void onMic(void* param, obs_source_t*, const audio_data* audio, bool)
    {
        auto* self = static_cast<MixMonitor*>(param);
        std::lock_guard<std::mutex> lock(self->m_);
        self->arrivals_.emplace_back(os_gettime_ns(), audio->frames);
    }

    OBSSourceAutoRelease mic_;
    mutable std::mutex m_;
    std::vector<Tick> ticks_;
    std::vector<std::pair<uint64_t, size_t>> arrivals_;
    double soundFor_ = 0;
};

// The sound of a recording the ingest closes when its publisher leaves: decoded again (bounded)
// until it stops growing.
inline std::vector<short> recordedSound(const std::string& file)
{
    std::vector<short> sound;
    for (int i = 0; i < 50; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::vector<short> now = decodeSound(file);
        const bool settled = !now.empty() && now.size() == sound.size();
        sound = std::move(now);
        if (settled)
            break;
    }
    return sound;
}

// Streams for `seconds` to the ingest under `key` once the microphone is heard (and, with
// `mixHasSound`, once the mix carries it), and returns the recording's 100 ms windows after its
// first second (the encoder's start). `meanwhile`, when given, runs 2 s into the stream.
// Failures are added to the running test.
inline std::vector<SoundWindow> broadcastSound(RtmpIngest& ingest, const std::string& key,
                                               int seconds, bool mixHasSound = true,
                                               const std::function<void()>& meanwhile = {})
{
    using namespace micbroadcast;
    CoreCallback cb = onEvent;
    core_cb_set(&cb);
    if (ingest.pid() <= 0 && !ingest.start()) {
        ADD_FAILURE() << "the ingest did not start";
        return {};
    }
    MixMonitor mix;
    if (!waitForMicrophone(15)) {
        ADD_FAILURE() << "the microphone delivered no sound";
        return {};
    }
    const bool mixed = mixHasSound && mix.waitForSound(0.5, 15);
    const uint64_t start = os_gettime_ns();
    const int started = starts, stopped = stops;
    if (!core_start_stream(ingest.url(key).c_str()) || !waitPast(starts, started, 20)) {
        ADD_FAILURE() << "the stream did not start";
        return {};
    }
    const auto live = std::chrono::steady_clock::now();
    if (meanwhile) {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        meanwhile();
    }
    std::this_thread::sleep_until(live + std::chrono::seconds(seconds));
    core_stop_stream();
    if (!waitPast(stops, stopped, 20))
        ADD_FAILURE() << "the stream did not report its stop";
    micbroadcast::lastMix() = std::string("the mix, from the stream's start (") +
                              (mixed ? "it had carried sound for 0.5 s" : "no sound in it yet") +
                              "):\n" + mix.timeline(start);
    return soundWindows(recordedSound(ingest.recording(key)), 0.1, 1.0);
}

// The mix of the last broadcastSound, for a failure's message.
inline std::string lastMixTimeline()
{
    return micbroadcast::lastMix();
}

} // namespace vxtest
