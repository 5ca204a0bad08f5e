// The co-host's voice against the co-host's picture in the host's broadcast, for a test and a
// benchmark.
//
// Host A is vxmedia in this process with the co-host plug-in, streaming to a local ingest; the
// co-host B is the engine's test peer in its own process. Each has a PulseAudio of its own. Every
// period, B's picture turns white (a flash) and B's microphone hears a 1 kHz beep starting at the
// same moment: the microphone is a pipe source written from here, each 5 ms of sound once it has
// passed, so a beep's sample is at the microphone when its time has come. B reports when each
// flash picture was taken. A's own microphone is turned down: the broadcast's sound is the
// co-host's voice alone.
//
// Found on A's side twice: in what A broadcasts as libobs hands it to the encoders (raw output
// callbacks, on the same clock as B's times), and in A's recording at the ingest (its own
// timeline). Lip sync: positive when the sound comes after the picture.
#pragma once

#include <obs.h>
#include <util/platform.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "CohostTestSettings.h"
#include "PeerProcess.h"
#include "PrivatePulse.h"
#include "RtmpIngest.h"
#include "Sound.h"
#include "TestSources.h"

namespace vxtest {

class LipSync
{
public:
    static constexpr int kCanvasW = 640, kCanvasH = 360;
    static constexpr int64_t kPeriodNs = 2000'000'000; // a flash and a beep every 2 s
    static constexpr int64_t kFlashNs = 300'000'000;
    static constexpr int64_t kBeepNs = 150'000'000;
    static constexpr double kBeepHz = 1000;

    // Figures in ms, one per event.
    struct Figures
    {
        std::vector<double> values;
        double median() const
        {
            if (values.empty())
                return NAN;
            std::vector<double> v = values;
            std::sort(v.begin(), v.end());
            return v[v.size() / 2];
        }
        std::string text() const
        {
            if (values.empty())
                return "none found";
            const auto [low, high] = std::minmax_element(values.begin(), values.end());
            char line[160];
            snprintf(line, sizeof line, "median %+.0f ms, from %+.0f to %+.0f ms (%zu events)",
                     median(), *low, *high, values.size());
            return line;
        }
    };

    struct Result
    {
        std::string failed;    // empty when the run went through
        Figures atB;           // beep start less the flash picture's, at B (a picture every 67 ms)
        Figures soundDelay;    // B's microphone to A's broadcast
        Figures pictureDelay;  // B's camera to A's broadcast
        Figures broadcastSync; // sound less picture in A's broadcast, B's difference taken off
        Figures recordingSync; // the same in A's recording, less B's median difference
        size_t flashesAtB = 0, broadcastFlashes = 0, broadcastBeeps = 0, recordedFlashes = 0,
               recordedBeeps = 0;
        double microphoneLateMs = 0; // the longest a chunk of B's microphone was written late
        std::string describe() const
        {
            char counts[200];
            snprintf(counts, sizeof counts,
                     "flashes at B %zu; in the broadcast %zu flashes, %zu beeps; in the "
                     "recording %zu flashes, %zu beeps; B's microphone written up to %.1f ms late",
                     flashesAtB, broadcastFlashes, broadcastBeeps, recordedFlashes, recordedBeeps,
                     microphoneLateMs);
            return "B's side, the beep's start less the flash picture's: " + atB.text() +
                   "\nB's microphone to A's broadcast (sound):     " + soundDelay.text() +
                   "\nB's camera to A's broadcast (picture):       " + pictureDelay.text() +
                   "\nlip sync in A's broadcast (sound - picture): " + broadcastSync.text() +
                   "\nlip sync in A's recording at the ingest:     " + recordingSync.text() + "\n" +
                   counts;
        }
    };

    // Plays the co-host for `seconds` of flashes and beeps through the Janus at `janusUrl`.
    // vxmedia must not be started yet: A's sound server has to be there first.
    static Result run(const std::string& janusUrl, int seconds)
    {
        Result result;
        {
            std::lock_guard<std::mutex> lock(eventsMutex());
            events().clear();
        }
        PrivatePulse hostPulse;
        PrivatePulse partnerPulse(PrivatePulse::For::Child);
        if (!hostPulse.isReady() || !partnerPulse.isReady())
            return failed("no private PulseAudio: " + hostPulse.logText() + partnerPulse.logText());
        const std::string fifo = partnerPulse.folder() + "/microphone";
        if (!partnerPulse.pactl("load-module module-pipe-source source_name=vx_pipe_mic file=" +
                                fifo + " format=s16le rate=48000 channels=1") ||
            !partnerPulse.pactl("set-default-source vx_pipe_mic"))
            return failed("B's pipe microphone: " + partnerPulse.logText());

        MediaEnv media;
        writeFile(media.config + "/basic.json", basicJson(kCanvasW, kCanvasH, 30, 2500));
        writeCohostSettings(media.dir.str(), kTestRtcAppId, janusUrl);
        media.plugins = env("VX_RUN_DIR") + "/plugins";
        if (media.init() != 1)
            return failed("vxmedia did not start");
        CoreCallback callback = onMediaEvent;
        core_cb_set(&callback);
        TestCamera::registerType();
        core_create_new_source("test_camera", "camera", 1);
        core_set_source_size("camera", kCanvasW / 2, kCanvasH);
        core_set_source_pos("camera", 0, 0);
        core_set_source_volume("audio_input_capture", 0.0f);

        RtmpIngest ingest;
        if (!ingest.start() || !core_start_stream(ingest.url("lipsync").c_str()))
            return failed("no stream to the local ingest: " + ingest.errorLog());
        if (!waitUntil([] { return streaming(); }, 15000))
            return failed("the stream did not start within 15 s");

        // The flashes and beeps begin once the co-host is surely up.
        const int64_t start = nowNs() + 12'000'000'000LL;
        PipeMicrophone microphone(fifo, start);
        if (!microphone.run())
            return failed("cannot write B's microphone " + fifo);
        std::vector<std::string> partnerEnv = partnerPulse.environment();
        partnerEnv.push_back("VXRTC_PEER_AUDIO=1");
        partnerEnv.push_back("VXRTC_PEER_FLASH=" + std::to_string(start) + "," +
                             std::to_string(kPeriodNs / 1000000) + "," +
                             std::to_string(kFlashNs / 1000000));
        PeerProcess partner(janusUrl, kTestRtcAppId, "11-22", 22, 0x50, seconds + 60, 0x80, 0x80,
                            partnerEnv);
        if (!partner.waitFor("joined 22", 30000))
            return failed("the co-host did not join within 30 s");
        core_source_filter_add("camera", "agora_filter",
                               "{\"channelId\":\"11-22\",\"ownUserId\":\"11\"}");
        core_create_new_source("agora_video", "agora_video", 1);
        core_set_source_size("agora_video", kCanvasW / 2, kCanvasH);
        core_set_source_pos("agora_video", kCanvasW / 2, 0);
        core_create_new_source("wasapi_output_capture", "audio_output_capture", 1);
        core_set_source_volume("audio_output_capture", 1.0f);

        Tap tap;
        obs_audio_info audio{};
        if (obs_get_audio_info(&audio))
            tap.rate = static_cast<int>(audio.samples_per_sec);
        obs_add_raw_video_callback(nullptr, Tap::onVideo, &tap);
        obs_add_raw_audio_callback(0, nullptr, Tap::onSound, &tap);
        // B's lines are read meanwhile, so that its output never fills the pipe.
        const int64_t end = start + (seconds + 2) * 1000000000LL;
        while (nowNs() < end)
            partner.waitFor("\x01", 1000);
        obs_remove_raw_video_callback(Tap::onVideo, &tap);
        obs_remove_raw_audio_callback(0, Tap::onSound, &tap);
        core_stop_stream();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        ingest.stop();
        microphone.stop();
        result.microphoneLateMs = microphone.lateNs() / 1e6;

        // B: when each flash picture was taken; each beep starts at start + n * period.
        std::map<int64_t, int64_t> flashTaken;
        for (std::string line; partner.waitFor("flash ", 500, &line);) {
            long long n = 0, at = 0;
            if (sscanf(line.c_str(), "flash %lld %lld", &n, &at) == 2)
                flashTaken[n] = at;
        }
        partner.stop();
        for (const auto& [n, taken] : flashTaken)
            result.atB.values.push_back((start + n * kPeriodNs - taken) / 1e6);
        result.flashesAtB = flashTaken.size();

        // A's broadcast, by event: the first flash frame and the beep's start after `start`.
        std::map<int64_t, int64_t> flashOut, beepOut;
        const auto eventOf = [&](int64_t t) { return (t - start) / kPeriodNs; };
        for (int64_t at : flashStarts(tap.luma))
            if (at > start)
                flashOut.emplace(eventOf(at), at);
        for (int64_t at : tap.beepStarts())
            if (at > start)
                beepOut.emplace(eventOf(at), at);
        result.broadcastFlashes = flashOut.size();
        result.broadcastBeeps = beepOut.size();
        for (const auto& [n, at] : flashOut)
            if (flashTaken.count(n))
                result.pictureDelay.values.push_back((at - flashTaken[n]) / 1e6);
        for (const auto& [n, at] : beepOut) {
            const int64_t beep = start + n * kPeriodNs;
            result.soundDelay.values.push_back((at - beep) / 1e6);
            if (flashOut.count(n) && flashTaken.count(n))
                result.broadcastSync.values.push_back(
                    ((at - flashOut[n]) - (beep - flashTaken[n])) / 1e6);
        }

        // A's recording: each flash's first frame against the nearest beep's start.
        const std::string recording = ingest.recording("lipsync");
        const auto flashes = flashStarts(recordedLuma(recording));
        const std::vector<short> sound = decodeSound(recording, true);
        std::vector<double> beeps;
        for (size_t at : beepStartSamples(sound))
            beeps.push_back(double(at) / kSoundRate);
        result.recordedFlashes = flashes.size();
        result.recordedBeeps = beeps.size();
        const double atB = result.atB.median();
        for (double flash : flashes) {
            const auto beep = std::min_element(beeps.begin(), beeps.end(), [&](double a, double b) {
                return std::fabs(a - flash) < std::fabs(b - flash);
            });
            if (beep != beeps.end() && std::fabs(*beep - flash) < kPeriodNs / 2e9)
                result.recordingSync.values.push_back((*beep - flash) * 1000 - atB);
        }
        return result;
    }

private:
    static int64_t nowNs() { return static_cast<int64_t>(os_gettime_ns()); }

    static Result failed(const std::string& why)
    {
        Result result;
        result.failed = why;
        return result;
    }

    static bool waitUntil(const std::function<bool()>& done, int ms)
    {
        for (int i = 0; i < ms / 20 && !done(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return done();
    }

    static std::vector<std::string>& events()
    {
        static std::vector<std::string> list;
        return list;
    }
    static std::mutex& eventsMutex()
    {
        static std::mutex mutex;
        return mutex;
    }
    static void onMediaEvent(const char* name, int, const char*)
    {
        std::lock_guard<std::mutex> lock(eventsMutex());
        events().push_back(name ? name : "");
    }
    static bool streaming()
    {
        std::lock_guard<std::mutex> lock(eventsMutex());
        return std::find(events().begin(), events().end(), "OBSStartStreaming") != events().end();
    }

    // B's microphone: the pipe source's FIFO, 5 ms at a time once its time has passed; a beep
    // every period from `start` on.
    class PipeMicrophone
    {
    public:
        PipeMicrophone(std::string fifo, int64_t start) : mFifo(std::move(fifo)), mStart(start) {}
        ~PipeMicrophone() { stop(); }
        bool run()
        {
            mFd = open(mFifo.c_str(), O_WRONLY | O_CLOEXEC);
            if (mFd < 0)
                return false;
            mThread = std::thread([this] { loop(); });
            return true;
        }
        void stop()
        {
            mStop = true;
            if (mThread.joinable())
                mThread.join();
            if (mFd >= 0)
                close(mFd);
            mFd = -1;
        }
        int64_t lateNs() const { return mLateNs; }

    private:
        static constexpr int kChunk = kSoundRate / 200;
        void loop()
        {
            short chunk[kChunk];
            int64_t t = nowNs(); // the time of the next sample to write
            while (!mStop) {
                const int64_t due = t + int64_t(kChunk) * 1000000000 / kSoundRate;
                std::this_thread::sleep_for(
                    std::chrono::nanoseconds(std::max<int64_t>(0, due - nowNs())));
                mLateNs = std::max<int64_t>(mLateNs, nowNs() - due);
                for (int i = 0; i < kChunk; ++i) {
                    const int64_t since = t + int64_t(i) * 1000000000 / kSoundRate - mStart;
                    const int64_t in = since % kPeriodNs;
                    chunk[i] =
                        since >= 0 && in < kBeepNs
                            ? static_cast<short>(8000 * std::sin(2 * M_PI * kBeepHz * in / 1e9))
                            : 0;
                }
                if (write(mFd, chunk, sizeof chunk) != static_cast<ssize_t>(sizeof chunk))
                    break;
                t = due;
            }
        }
        std::string mFifo;
        int64_t mStart;
        int mFd = -1;
        std::atomic<bool> mStop{false};
        std::atomic<int64_t> mLateNs{0};
        std::thread mThread;
    };

    // The middle of the co-host's picture, in canvas pixels.
    static constexpr int kProbeX = kCanvasW * 3 / 4, kProbeY = kCanvasH / 2;

    // What A's broadcast carries, as libobs hands it to the encoders.
    struct Tap
    {
        std::mutex mutex;
        int rate = kSoundRate;
        std::vector<std::pair<int64_t, int>> luma; // frame time, the co-host area's luma
        std::vector<std::pair<int64_t, std::vector<short>>> sound; // block time, first channel

        static void onVideo(void* param, video_data* frame)
        {
            auto* self = static_cast<Tap*>(param);
            int sum = 0;
            for (int y = -4; y < 4; ++y)
                for (int x = -4; x < 4; ++x)
                    sum += frame->data[0][(kProbeY + y) * frame->linesize[0] + kProbeX + x];
            std::lock_guard<std::mutex> lock(self->mutex);
            self->luma.emplace_back(static_cast<int64_t>(frame->timestamp), sum / 64);
        }
        static void onSound(void* param, size_t, audio_data* data)
        {
            auto* self = static_cast<Tap*>(param);
            const auto* samples = reinterpret_cast<const float*>(data->data[0]);
            std::vector<short> block(data->frames);
            for (uint32_t i = 0; i < data->frames; ++i)
                block[i] = static_cast<short>(std::clamp(samples[i], -1.0f, 1.0f) * 32767);
            std::lock_guard<std::mutex> lock(self->mutex);
            self->sound.emplace_back(static_cast<int64_t>(data->timestamp), std::move(block));
        }

        // Where beeps start (ns), each run of blocks without a gap taken on its own.
        std::vector<int64_t> beepStarts()
        {
            std::lock_guard<std::mutex> lock(mutex);
            std::vector<int64_t> starts;
            for (size_t b = 0; b < sound.size();) {
                std::vector<short> run;
                const int64_t first = sound[b].first;
                for (; b < sound.size() &&
                       std::llabs(sound[b].first -
                                  (first + int64_t(run.size()) * 1000000000 / rate)) < 2'000'000;
                     ++b)
                    run.insert(run.end(), sound[b].second.begin(), sound[b].second.end());
                std::vector<short> resampled(run.size() * kSoundRate / rate);
                for (size_t i = 0; i < resampled.size(); ++i)
                    resampled[i] = run[i * rate / kSoundRate];
                for (size_t at : beepStartSamples(resampled))
                    starts.push_back(first + int64_t(at) * 1000000000 / kSoundRate);
            }
            return starts;
        }
    };

    // Where a flash starts: a bright frame after a dark one.
    template <typename T>
    static std::vector<T> flashStarts(const std::vector<std::pair<T, int>>& luma)
    {
        std::vector<T> starts;
        for (size_t i = 1; i < luma.size(); ++i)
            if (luma[i].second > 170 && luma[i - 1].second <= 170)
                starts.push_back(luma[i].first);
        return starts;
    }

    // Where a beep starts (48 kHz samples): a 5 ms window of its tone within 10 dB of the
    // loudest, after 100 ms below that.
    static std::vector<size_t> beepStartSamples(const std::vector<short>& samples)
    {
        constexpr double kWindow = 0.005;
        const auto windows = toneWindows(samples, kBeepHz, kWindow);
        double loudest = -120;
        for (const auto& w : windows)
            loudest = std::max(loudest, w.db);
        std::vector<size_t> starts;
        int quiet = 0;
        for (const auto& w : windows) {
            const bool loud = w.db > loudest - 10 && loudest > -60;
            if (loud && quiet >= 20)
                starts.push_back(static_cast<size_t>(w.at * kSoundRate));
            quiet = loud ? 0 : quiet + 1;
        }
        return starts;
    }

    // The co-host area's luma in every frame of a recording, by the frame's time (s) on the
    // recording's own timeline.
    static std::vector<std::pair<double, int>> recordedLuma(const std::string& file)
    {
        const std::string cmd = "timeout 120 ffmpeg -v error -copyts -i '" + file +
                                "' -an -vf \"crop=8:8:" + std::to_string(kProbeX - 4) + ":" +
                                std::to_string(kProbeY - 4) +
                                ",signalstats,metadata=print:key=lavfi.signalstats.YAVG:file=-\" "
                                "-f null - 2>/dev/null";
        std::vector<std::pair<double, int>> luma;
        FILE* p = popen(cmd.c_str(), "r");
        if (!p)
            return luma;
        char line[256];
        double at = 0;
        while (fgets(line, sizeof line, p)) {
            if (const char* time = strstr(line, "pts_time:"))
                at = atof(time + 9);
            if (const char* value = strstr(line, "YAVG="))
                luma.emplace_back(at, static_cast<int>(atof(value + 5)));
        }
        pclose(p);
        return luma;
    }
};

} // namespace vxtest
