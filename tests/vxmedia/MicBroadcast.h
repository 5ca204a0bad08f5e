// A short broadcast of vxmedia's scene to a local ingest, and what its recording sounds like
// (Sound.h). For tests whose process has no main window: it takes vxmedia's event callback.
#pragma once

#include "RtmpIngest.h"
#include "Sound.h"

#include <obs.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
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

// Streams for `seconds` to the ingest under `key` once the microphone is heard, and returns the
// recording's 100 ms windows after its first second (the encoder's start). Failures are added to
// the running test.
inline std::vector<SoundWindow> broadcastSound(RtmpIngest& ingest, const std::string& key,
                                               int seconds)
{
    using namespace micbroadcast;
    CoreCallback cb = onEvent;
    core_cb_set(&cb);
    if (ingest.pid() <= 0 && !ingest.start()) {
        ADD_FAILURE() << "the ingest did not start";
        return {};
    }
    if (!waitForMicrophone(15)) {
        ADD_FAILURE() << "the microphone delivered no sound";
        return {};
    }
    const int started = starts, stopped = stops;
    if (!core_start_stream(ingest.url(key).c_str()) || !waitPast(starts, started, 20)) {
        ADD_FAILURE() << "the stream did not start";
        return {};
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    core_stop_stream();
    if (!waitPast(stops, stopped, 20))
        ADD_FAILURE() << "the stream did not report its stop";
    return soundWindows(recordedSound(ingest.recording(key)), 0.1, 1.0);
}

} // namespace vxtest
