// Shared state of vxmedia's translation units. Every public function takes State::mtx (recursive:
// public functions call each other). libobs signal handlers never take it: libobs may emit them
// while a thread holding the lock waits inside libobs.
#pragma once

#include "vxmedia.h"

#include <obs.h>
#include <obs.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vxm {

constexpr const char* kSceneName = "obs_normal";
constexpr const char* kTypeKey =
    "vx_type"; // the type id the caller asked for (source private data)
constexpr const char* kLayoutKey = "vx_layout"; // item private data: layout, position, size
constexpr const char* kPosXKey = "vx_x";
constexpr const char* kPosYKey = "vx_y";
constexpr const char* kSizeWKey = "vx_w";
constexpr const char* kSizeHKey = "vx_h";
constexpr const char* kCpuRgbFilter = "vx_cpu_rgb";               // see vxmedia_convert.cpp
constexpr const char* kAudioTimelineFilter = "vx_audio_timeline"; // vxmedia_audio_timeline.cpp

struct StreamStats
{
    double t;       // seconds, monotonic
    uint64_t bytes; // bytes sent so far
    int frames;     // frames sent so far
};

struct State
{
    std::recursive_mutex mtx;
    bool started = false;
    void* xdisplay = nullptr; // Display* handed to libobs
    obs_scene_t* scene = nullptr;
    std::string configDir;
    std::string dataDir;                // ends with '/'
    std::string encoderId = "obs_x264"; // always one of streamEncoders() once started
    int bitrateKbps = 1800;

    // Preview.
    obs_display_t* display = nullptr;
    unsigned long previewWnd = 0;
    void* previewXDisplay = nullptr; // private connection used only by the graphics thread
    std::atomic<uint32_t> previewCx{0}, previewCy{0};

    // Stream.
    obs_output_t* output = nullptr;
    obs_service_t* service = nullptr;
    obs_encoder_t* venc = nullptr;
    obs_encoder_t* aenc = nullptr;
    std::thread sampler;
    bool samplerStop = false;
    std::mutex statsMtx; // guards stats and samplerStop; never taken before mtx
    std::condition_variable statsCv;
    std::vector<StreamStats> stats;
};

State& st();
extern std::atomic<CoreCallback> gCallback;

// Returned texts: one buffer per thread and caller.
const char* keep(std::string& buf, std::string text);

// Lookups; the caller holds st().mtx.
obs_source_t* getSource(const char* name);   // new reference or null
obs_sceneitem_t* findItem(const char* name); // borrowed (scene holds it) or null
void canvasSize(uint32_t& cx, uint32_t& cy);
void noteNewDrawing(); // see registerExitHandlerLater
void applyItemLayout(obs_sceneitem_t* item);
void refitAllItems();

// Type and settings mapping between the caller's kinds and the Linux ones.
const char* linuxTypeFor(const char* type);
obs_data_t* settingsToLinux(const char* linuxType, obs_data_t* in);   // new reference
obs_data_t* settingsFromLinux(const char* linuxType, obs_data_t* in); // new reference
void initialSettings(const char* type, obs_data_t* settings);

// The microphone "audio_input_capture" in the scene (vxmedia_devices_linux.cpp): a PulseAudio
// input capture on `savedDeviceId` when the sound server lists it, else on the default input.
void ensureMicrophone(const std::string& savedDeviceId);

// Camera stand-in (vxmedia_standin.cpp): the video named by the setting "cameraStandIn" (empty:
// none, the real camera is used), and the media-source settings that loop it.
constexpr const char* kCameraStandInType = "ffmpeg_source";
const std::string& cameraStandInFile();
void standInSettings(obs_data_t* settings);

// Stream.
void releaseStream();

// libobs mixes the sound this long after it was taken, from the start: sound that a busy machine
// hands over late by up to this much is still mixed in its place. libobs's default instead grows
// its buffering each time some sound comes late, and each growth leaves a break of that length
// in the broadcast's sound.
constexpr uint32_t kAudioBufferingMs = 256;

// The ingest speaks RTMP with FLV, which carries H.264 only.
constexpr const char* kStreamVideoCodec = "h264";
constexpr const char* kFallbackEncoder = "obs_x264";
// The video encoders the stream can carry, x264 first (the caller holds st().mtx, libobs started).
std::vector<std::string> streamEncoders();
bool streamCarries(const std::string& encoderId);

// The stream's service (vxmedia_service.cpp): the caller's ingest address and key.
constexpr const char* kIngestServiceId = "vx_rtmp_ingest";
void registerIngestService();

// Software renderer (learnt from libobs's start-up log); the CPU colour conversion it asks for.
bool softwareRenderer();
void registerCpuRgbFilter();
// Returns once a whole video tick has passed (bounded): see vxmedia_sources.cpp. Not on the video
// thread.
void waitForWholeTick();
void keepCpuRgbLast(obs_source_t* source); // adds, moves or removes the filter as needed

// The continuous timeline of a PulseAudio capture's sound (vxmedia_audio_timeline.cpp).
void registerAudioTimelineFilter();
void keepAudioTimeline(obs_source_t* source); // adds the filter to a PulseAudio capture

} // namespace vxm
