// The broadcast's microphone: vxmedia puts a PulseAudio input capture into the scene by itself,
// on the device saved in basic.json, and its tone reaches the RTMP ingest whole (judged in 100 ms
// windows), at its level, scaled by the source's volume. A private PulseAudio daemon plays known
// tones on two inputs.
#include <gtest/gtest.h>

#include "JsonText.h"
#include "PrivatePulse.h"
#include "MicBroadcast.h"
#include "StreamFixture.h"

#include <json/json.h>
#include <obs.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <iostream>
#include <thread>

using namespace vxtest;

namespace {

std::string basicWithMic(const std::string& device)
{
    std::string basic = basicJson(640, 360, 30, 900);
    basic.pop_back(); // the closing brace
    return basic + ",\"audioDevice\":{\"inputDeviceId\":\"" + device + "\"}}";
}

// The RMS level of the daemon's tone as parec records it, in dB of full scale.
double referenceDb(const PrivatePulse& pulse, const char* source)
{
    const std::vector<short> samples = pulse.record(source, 4.5);
    return medianDb(soundWindows(samples, 0.1, 0.2));
}

class VxMediaMic : public ::testing::Test
{
protected:
    PrivatePulse pulse; // before vxmedia starts: it names the sound server
    MediaEnv media;
    RtmpIngest ingest;

    void SetUp() override { ASSERT_TRUE(pulse.isReady()) << pulse.logText(); }
    void TearDown() override
    {
        core_stop_stream();
        if (HasFailure())
            std::cerr << readFile(media.log) << ingest.errorLog();
    }

    void start(const std::string& basic)
    {
        writeFile(media.config + "/basic.json", basic);
        ASSERT_EQ(media.init(), 1);
    }

    std::vector<SoundWindow> broadcast(const std::string& key, int seconds, bool mixHasSound = true,
                                       const std::function<void()>& meanwhile = {})
    {
        return broadcastSound(ingest, key, seconds, mixHasSound, meanwhile);
    }

    std::string micDevice() const
    {
        return parse(core_get_source_settings("audio_input_capture"))["device_id"].asString();
    }
};

} // namespace

TEST_F(VxMediaMic, MicrophoneIsInTheSceneOnTheDefaultInputWhenNoneIsSaved)
{
    start(basicJson(640, 360, 30, 900));
    Json::Value scene = parse(core_get_source_from_scene("obs_normal"));
    ASSERT_EQ(scene["sources_list"].size(), 1u);
    EXPECT_EQ(scene["sources_list"][0]["id"].asString(), "wasapi_input_capture");
    EXPECT_EQ(scene["sources_list"][0]["name"].asString(), "audio_input_capture");
    EXPECT_EQ(micDevice(), "default");
    EXPECT_FLOAT_EQ(core_get_source_volume("audio_input_capture"), 1.0f);
    EXPECT_NE(readFile(media.log).find("no microphone saved; using the default input"),
              std::string::npos);
    // The daemon's inputs are listed by description, the default first.
    Json::Value devices = parse(core_wasapi_input_capture_get_input_devices());
    EXPECT_EQ(devices[PrivatePulse::kSourceDescription].asString(), PrivatePulse::kSourceName);
    EXPECT_EQ(devices[PrivatePulse::kSecondDescription].asString(), PrivatePulse::kSecondName);
}

// The tone in (nearly) every 100 ms window, at the pitch and level parec hears on the same
// daemon: a capture that arrives in bursts (a sound server that hands over seconds at a time)
// leaves most windows silent.
TEST_F(VxMediaMic, ToneReachesTheIngestWholeAtItsPitchAndLevel)
{
    start(basicJson(640, 360, 30, 900));
    const double reference = referenceDb(pulse, PrivatePulse::kSourceName);
    ASSERT_GT(reference, -30.0);
    const std::vector<SoundWindow> windows = broadcast("tone", 6);
    ASSERT_GE(windows.size(), 30u);
    const size_t good = windowsWithTone(windows, PrivatePulse::kSourceHz, reference, 3.0);
    EXPECT_GE(good, windows.size() * 95 / 100) << "reference " << reference << " dB; windows:\n"
                                               << describe(windows) << lastMixTimeline();
}

// A busy machine delays the microphone's sound now and then (here the sound server stops for
// 150 ms and then hands over what it held): libobs waits for it, and the broadcast has no gap.
TEST_F(VxMediaMic, SoundThatComesLateForAMomentLeavesNoGap)
{
    start(basicJson(640, 360, 30, 900));
    const double reference = referenceDb(pulse, PrivatePulse::kSourceName);
    ASSERT_GT(reference, -30.0);
    const std::vector<SoundWindow> windows = broadcast("late", 5, true, [&] {
        ASSERT_EQ(::kill(pulse.daemonPid(), SIGSTOP), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        ASSERT_EQ(::kill(pulse.daemonPid(), SIGCONT), 0);
    });
    ASSERT_GE(windows.size(), 25u);
    EXPECT_EQ(windowsWithTone(windows, PrivatePulse::kSourceHz, reference, 3.0), windows.size())
        << "reference " << reference << " dB; windows:\n"
        << describe(windows) << lastMixTimeline();
}

// The source's volume scales what viewers hear: 0.5 about 6 dB lower, 0 silent.
TEST_F(VxMediaMic, VolumeScalesTheToneAndZeroSilencesIt)
{
    start(basicJson(640, 360, 30, 900));
    const double reference = referenceDb(pulse, PrivatePulse::kSourceName);
    const struct
    {
        float volume;
        double db; // expected level against the reference; below -60 dB: silence
    } cases[] = {{0.5f, -6.02}, {0.0f, -200}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.volume);
        ASSERT_TRUE(core_set_source_volume("audio_input_capture", c.volume));
        const std::vector<SoundWindow> windows =
            broadcast("volume" + std::to_string(int(c.volume * 100)), 4, c.db > -100);
        ASSERT_GE(windows.size(), 15u);
        if (c.db < -100) {
            for (const auto& w : windows)
                EXPECT_LT(w.db, -60.0) << describe(windows) << lastMixTimeline();
        } else {
            EXPECT_GE(windowsWithTone(windows, PrivatePulse::kSourceHz, reference + c.db, 1.5),
                      windows.size() * 95 / 100)
                << "reference " << reference << " dB; windows:\n"
                << describe(windows) << lastMixTimeline();
        }
    }
}

TEST_F(VxMediaMic, SavedDeviceIsUsedAndAGoneOneFallsBackToTheDefault)
{
    const struct
    {
        const char* saved;
        const char* device;
        int hz;
        const char* logLine;
    } cases[] = {
        {PrivatePulse::kSecondName, PrivatePulse::kSecondName, PrivatePulse::kSecondHz,
         "microphone 'audio_input_capture' on input 'vx_test_mic2'"},
        {"unplugged_usb_mic", "default", PrivatePulse::kSourceHz,
         "the saved microphone 'unplugged_usb_mic' is not present; using the default input"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.saved);
        start(basicWithMic(c.saved)); // core_init again restarts libobs
        EXPECT_EQ(micDevice(), c.device);
        EXPECT_NE(readFile(media.log).find(c.logLine), std::string::npos);
        const std::vector<SoundWindow> windows = broadcast(std::string("saved") + c.device, 4);
        ASSERT_GE(windows.size(), 15u);
        EXPECT_GE(windowsWithTone(windows, c.hz, medianDb(windows), 3.0), windows.size() * 95 / 100)
            << describe(windows) << lastMixTimeline();
    }
}

// A stored scene keeps the microphone's volume; basic.json's device wins over the scene's.
TEST_F(VxMediaMic, MicrophoneIsKeptAcrossRestarts)
{
    start(basicJson(640, 360, 30, 900));
    ASSERT_TRUE(core_set_source_volume("audio_input_capture", 0.3f));
    ASSERT_TRUE(save_all());
    start(basicWithMic(PrivatePulse::kSecondName));
    Json::Value scene = parse(core_get_source_from_scene("obs_normal"));
    ASSERT_EQ(scene["sources_list"].size(), 1u);
    EXPECT_EQ(scene["sources_list"][0]["name"].asString(), "audio_input_capture");
    EXPECT_FLOAT_EQ(core_get_source_volume("audio_input_capture"), 0.3f);
    EXPECT_EQ(micDevice(), PrivatePulse::kSecondName);
}

// No sound server at all: the list is empty (and says so in the log), the microphone source is
// there for the volume controls, and the picture still streams.
TEST(VxMediaNoSound, WithoutASoundServerEverythingElseWorks)
{
    MediaEnv media;
    setenv("PULSE_SERVER", ("unix:" + media.dir.str("no-such-server")).c_str(), 1);
    writeFile(media.config + "/basic.json", basicWithMic("vx_test_mic"));
    ASSERT_EQ(media.init(), 1);
    EXPECT_STREQ(core_wasapi_input_capture_get_input_devices(), "{}");
    const std::string log = readFile(media.log);
    EXPECT_NE(log.find("the sound server lists no input device"), std::string::npos) << log;
    EXPECT_TRUE(core_source_exist("audio_input_capture"));
    EXPECT_TRUE(core_set_source_volume("audio_input_capture", 0.5f));
    EXPECT_FLOAT_EQ(core_get_source_volume("audio_input_capture"), 0.5f);

    RtmpIngest ingest;
    ASSERT_TRUE(ingest.start());
    ASSERT_TRUE(core_start_stream(ingest.url("quiet").c_str()));
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_TRUE(core_stop_stream());
}
