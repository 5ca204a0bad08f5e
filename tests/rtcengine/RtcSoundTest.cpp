// The engine's sound through the test Janus. Every member has a PulseAudio daemon of its own
// (the test's engine this process's, the peer process its own) whose default microphone hears a
// tone: 440 Hz here, 660 Hz at the peer. What each member's speaker plays is recorded from the
// daemon's null sink and judged in 100 ms windows.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "JanusTestEnvironment.h"
#include "PeerProcess.h"
#include "PrivatePulse.h"
#include "Sound.h"
#include "rtcengine/RtcEngine.h"

using namespace agora;
using namespace std::chrono_literals;

namespace {

const char* kAppId = "0123456789abcdef0123456789ABCDEF";
constexpr int kOwnHz = vxtest::PrivatePulse::kSourceHz; // this process's microphone
constexpr int kPeerHz = 660;                            // the peer's
// The microphone: a room (a null sink) in which a tone plays, heard through its monitor. (The
// daemon's tone sources deliver to GStreamer's PulseAudio capture only in rare bursts.)
constexpr const char* kRoom = vxtest::PrivatePulse::kRoomName;
constexpr const char* kRoomMonitor = vxtest::PrivatePulse::kRoomMonitor;
constexpr unsigned kOwnUid = 1;
constexpr unsigned kPeerUid = 2;
// A busy machine's first media (GStreamer, the DTLS key, ICE) and the sound's start.
constexpr int kHearMs = 60000;
// The partner's tone is judged over this many 100 ms windows once it sounds.
constexpr int kJudgedWindows = 30;
constexpr size_t kSettleWindows = 10;
// Level of a tone as heard against the microphone's own level (Opus, resampling, the echo
// canceller's adaptation).
constexpr double kLevelToleranceDb = 4;
// The same while both members talk at once (and while the far end's echo sounds in the
// microphone's room): the echo canceller's double-talk handling takes the near end down now and
// then. Two steady tones are its hardest case: bursts 5-20 dB down were seen in what a member
// sent, with no echo in its room at all.
constexpr double kDoubleTalkToleranceDb = 6;
constexpr double kDoubleTalkShare = 0.6;
// A held-down echo: 10 dB under in this share of windows. Under AddressSanitizer on a loaded
// machine the far end's stream stalls and the canceller loses its place in bursts (seen: 28 of
// 40 windows, at a median 40 dB under); the median bound stays.
#if defined(__SANITIZE_ADDRESS__)
constexpr double kHeldDownShare = 0.5;
#else
constexpr double kHeldDownShare = 0.75;
#endif
// A tone that must not sound stays this far under the microphone's level. (A glitch in the other
// tone, as a slow machine makes them, splatters across the spectrum some 30 dB down.)
constexpr double kAbsentBelowDb = 20;

std::string speakerMonitor()
{
    return std::string(vxtest::PrivatePulse::kSinkName) + ".monitor";
}

// The daemon's default microphone hears a room with a tone of hz in it.
::testing::AssertionResult toneRoomMicrophone(const vxtest::PrivatePulse& pulse, int hz)
{
    const std::string failed = pulse.toneRoomMicrophone(hz);
    if (!failed.empty()) {
        return ::testing::AssertionFailure() << "pactl " << failed << " failed";
    }
    return ::testing::AssertionSuccess();
}

// The tone in a daemon's microphone room stops, or starts again at hz.
::testing::AssertionResult quiet(const vxtest::PrivatePulse& pulse)
{
    if (pulse.unloadModules("module-sine", "sink=" + std::string(kRoom) + " ")) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "the room's tone would not stop";
}
::testing::AssertionResult speak(const vxtest::PrivatePulse& pulse, int hz)
{
    if (pulse.pactl("load-module module-sine sink=" + std::string(kRoom) +
                    " frequency=" + std::to_string(hz))) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "the room's tone would not start";
}

// A PulseAudio tool run against a daemon for as long as this object lives.
class PulseTool
{
public:
    PulseTool(const vxtest::PrivatePulse& pulse, std::vector<std::string> args)
    {
        const std::vector<std::string> environment = pulse.environment();
        const pid_t parent = getpid();
        mPid = fork();
        if (mPid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent) {
                _exit(127);
            }
            for (const std::string& line : environment) {
                putenv(strdup(line.c_str()));
            }
            std::vector<char*> argv;
            for (std::string& arg : args) {
                argv.push_back(arg.data());
            }
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            _exit(127);
        }
    }
    ~PulseTool()
    {
        if (mPid > 0) {
            kill(mPid, SIGTERM);
            waitpid(mPid, nullptr, 0);
        }
    }
    PulseTool(const PulseTool&) = delete;
    PulseTool& operator=(const PulseTool&) = delete;

private:
    pid_t mPid = -1;
};

// A daemon's speaker (or another of its sources) recorded from now on with parec, read back
// while it grows.
class SpeakerRecording
{
public:
    SpeakerRecording(const vxtest::PrivatePulse& pulse, const std::string& name,
                     const std::string& device = speakerMonitor())
        : mFile(pulse.folder() + "/" + name + ".raw"),
          mParec(pulse, {"parec", "-d", device, "--format=s16le", "--rate=48000", "--channels=1",
                         "--raw", "--latency-msec=20", mFile})
    {
    }

    std::vector<short> samples() const
    {
        std::ifstream in(mFile, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
        std::vector<short> out(bytes.size() / 2);
        if (!out.empty()) {
            memcpy(out.data(), bytes.data(), out.size() * 2);
        }
        return out;
    }
    double seconds() const { return samples().size() / double(vxtest::kSoundRate); }

private:
    std::string mFile;
    PulseTool mParec;
};

// A voice for a microphone's room instead of a steady tone: syllables 80-200 ms long with 30-100
// ms pauses, each gliding from a pitch picked at random between 250 and 1400 Hz (the peer's tone
// left out) to up to a quarter higher or lower. What an echo canceller hears come back a round
// trip later no longer matches what the microphone hears now, as with speech; a steady tone
// matches a copy of itself at any delay, and a canceller takes it for its own echo.
constexpr double kVoiceSeconds = 180;

std::vector<short> voice(unsigned seed)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> pitch(250, 1400), glide(0.8, 1.25);
    std::uniform_int_distribution<int> syllableMs(80, 200), pauseMs(30, 100);
    const size_t total = static_cast<size_t>(kVoiceSeconds * vxtest::kSoundRate);
    const size_t fade = vxtest::kSoundRate / 200; // 5 ms: no clicks
    std::vector<short> out;
    out.reserve(total);
    while (out.size() < total) {
        double from = pitch(random);
        while (std::fabs(from - kPeerHz) < 80) {
            from = pitch(random);
        }
        const double to = std::clamp(from * glide(random), 250.0, 1400.0);
        const size_t length = static_cast<size_t>(syllableMs(random)) * vxtest::kSoundRate / 1000;
        double phase = 0;
        for (size_t i = 0; i < length; ++i) {
            const double hz = from + (to - from) * double(i) / double(length);
            const double envelope = std::min({1.0, double(i) / fade, double(length - i) / fade});
            out.push_back(static_cast<short>(10000 * envelope * std::sin(phase)));
            phase += 2 * M_PI * hz / vxtest::kSoundRate;
        }
        out.insert(out.end(), static_cast<size_t>(pauseMs(random)) * vxtest::kSoundRate / 1000, 0);
    }
    return out;
}

// The voice's level in every 100 ms window from `from` seconds on: all that sounds but the
// peer's tone.
std::vector<vxtest::SoundWindow> voiceWindows(const std::vector<short>& samples, double from)
{
    std::vector<vxtest::SoundWindow> all = vxtest::soundWindows(samples, 0.1, from);
    const std::vector<vxtest::SoundWindow> tone = vxtest::toneWindows(samples, kPeerHz, 0.1, from);
    for (size_t i = 0; i < all.size() && i < tone.size(); ++i) {
        const double rest = std::pow(10.0, all[i].db / 10) - std::pow(10.0, tone[i].db / 10);
        all[i].db = rest > 1e-12 ? 10 * std::log10(rest) : -120;
        all[i].hz = 0;
    }
    return all;
}

// The voice plays in a daemon's microphone room (looped by nothing: it is long enough).
class RoomVoice
{
public:
    RoomVoice(const vxtest::PrivatePulse& pulse, unsigned seed)
        : mFile(writeVoice(pulse.folder() + "/voice-played.raw", seed)),
          mPaplay(pulse, {"paplay", "--raw", "--format=s16le", "--rate=48000", "--channels=1", "-d",
                          kRoom, mFile})
    {
    }

private:
    static std::string writeVoice(const std::string& file, unsigned seed)
    {
        const std::vector<short> samples = voice(seed);
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(samples.data()),
                   static_cast<std::streamsize>(samples.size() * sizeof(short)));
        return file;
    }
    std::string mFile;
    PulseTool mPaplay;
};

void recordFor(const SpeakerRecording& speaker, double seconds);

// Waits until the speaker carries hz at db (within the tolerance) in three windows in a row (from
// `from` seconds of the recording on), then judges kJudgedWindows after a second to settle: at
// least `share` of them must carry it.
::testing::AssertionResult hears(const SpeakerRecording& speaker, int hz, double db,
                                 double* startedAt = nullptr, double tolerance = kLevelToleranceDb,
                                 double from = 0, double share = 0.9)
{
    const int timeoutMs = kHearMs;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::vector<vxtest::SoundWindow> windows;
    for (;;) {
        windows = vxtest::toneWindows(speaker.samples(), hz, 0.1, from);
        auto matches = [&](size_t i) { return std::fabs(windows[i].db - db) <= tolerance; };
        size_t start = windows.size();
        for (size_t i = 0; i + 2 < windows.size(); ++i) {
            if (matches(i) && matches(i + 1) && matches(i + 2)) {
                start = i;
                break;
            }
        }
        // The first second after it starts is left to settle (the other direction's connection
        // coming up, the jitter buffers filling on a busy machine).
        const size_t judged = start + kSettleWindows;
        if (judged + kJudgedWindows <= windows.size()) {
            int good = 0;
            for (size_t i = judged; i < judged + kJudgedWindows; ++i) {
                good += matches(i) ? 1 : 0;
            }
            if (startedAt) {
                *startedAt = windows[start].at;
            }
            if (good >= share * kJudgedWindows) {
                return ::testing::AssertionSuccess();
            }
            return ::testing::AssertionFailure()
                   << hz << " Hz at " << db << " dB in only " << good << " of " << kJudgedWindows
                   << " windows from " << windows[judged].at << " s (it started at "
                   << windows[start].at << " s); windows:\n"
                   << vxtest::describe(std::vector<vxtest::SoundWindow>(
                          windows.begin() + static_cast<long>(judged),
                          windows.begin() + static_cast<long>(judged + kJudgedWindows)));
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            break;
        }
        std::this_thread::sleep_for(100ms);
    }
    const size_t tail = std::min<size_t>(windows.size(), 30);
    return ::testing::AssertionFailure()
           << "waited " << timeoutMs << " ms for " << hz << " Hz at " << db
           << " dB; the last windows of " << windows.size() << ":\n"
           << vxtest::describe(std::vector<vxtest::SoundWindow>(
                  windows.end() - static_cast<long>(tail), windows.end()));
}

using Measure = std::function<std::vector<vxtest::SoundWindow>(const std::vector<short>&, double)>;

// Over `seconds` from `from` seconds of the recording on (waited for), a sound (by its measure)
// comes back held down: its median level at least 15 dB under `level`, and at least 10 dB under
// it in kHeldDownShare of the windows. (Uncancelled, an echo comes back near its full level.) With
// `within`, the span may start up to that many seconds later (an echo canceller converges
// more slowly on a loaded machine); the first span that holds counts.
::testing::AssertionResult heldDown(const SpeakerRecording& speaker, const Measure& measure,
                                    double level, double from, double seconds, double within = 0)
{
    ::testing::AssertionResult last = ::testing::AssertionFailure();
    for (double start = from; start <= from + within + 1e-6; start += 1) {
        recordFor(speaker, start + seconds - speaker.seconds());
        auto windows = measure(speaker.samples(), start);
        windows.resize(std::min(windows.size(), static_cast<size_t>(seconds * 10)));
        const long down = std::count_if(windows.begin(), windows.end(),
                                        [&](const auto& w) { return w.db <= level - 10; });
        const double median = vxtest::medianDb(windows);
        if (windows.size() >= static_cast<size_t>(seconds * 10) && median <= level - 15 &&
            down >= static_cast<long>(windows.size() * kHeldDownShare)) {
            std::cout << "held down from " << start << " s: median " << level - median
                      << " dB under, 10 dB under in " << down << " of " << windows.size()
                      << " windows" << std::endl;
            return ::testing::AssertionSuccess();
        }
        last = ::testing::AssertionFailure()
               << "median " << median << " dB against " << level << " dB, 10 dB down in " << down
               << " of " << windows.size() << " windows from " << start << " s:\n"
               << vxtest::describe(windows);
    }
    return last;
}

// Over `seconds` from `from` seconds of the recording on (waited for), a sound's median level
// (by its measure) is within `tolerance` of `level`.
::testing::AssertionResult soundsAt(const SpeakerRecording& speaker, const Measure& measure,
                                    double level, double from, double seconds, double tolerance)
{
    recordFor(speaker, from + seconds - speaker.seconds());
    auto windows = measure(speaker.samples(), from);
    windows.resize(std::min(windows.size(), static_cast<size_t>(seconds * 10)));
    const double median = vxtest::medianDb(windows);
    if (windows.size() >= static_cast<size_t>(seconds * 10) &&
        std::fabs(median - level) <= tolerance) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "median " << median << " dB against " << level
                                         << " dB (tolerance " << tolerance << " dB); windows:\n"
                                         << vxtest::describe(windows);
}

// Waits (bounded) until the speaker has not carried hz at or above maxDb for half a second: a
// tone stopped at the far end has drained from the connection and the speaker's queue, and the
// echo canceller, which keeps its double-talk state a while, hears no far end any more.
::testing::AssertionResult drained(const SpeakerRecording& speaker, int hz, double maxDb)
{
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    std::vector<vxtest::SoundWindow> windows;
    while (std::chrono::steady_clock::now() < deadline) {
        windows = vxtest::toneWindows(speaker.samples(), hz, 0.1, 0);
        if (windows.size() >= 5 &&
            std::all_of(windows.end() - 5, windows.end(),
                        [&](const vxtest::SoundWindow& w) { return w.db < maxDb; })) {
            return ::testing::AssertionSuccess();
        }
        std::this_thread::sleep_for(100ms);
    }
    const size_t tail = std::min<size_t>(windows.size(), 30);
    return ::testing::AssertionFailure()
           << hz << " Hz never went under " << maxDb << " dB for half a second; last windows:\n"
           << vxtest::describe(std::vector<vxtest::SoundWindow>(
                  windows.end() - static_cast<long>(tail), windows.end()));
}

// From `from` seconds of the recording on, no window carries hz at or above maxDb.
::testing::AssertionResult neverHears(const SpeakerRecording& speaker, int hz, double maxDb,
                                      double from)
{
    const auto windows = vxtest::toneWindows(speaker.samples(), hz, 0.1, from);
    if (windows.empty()) {
        return ::testing::AssertionFailure() << "nothing recorded after " << from << " s";
    }
    // A sound that comes back lasts; a drop-out of the other tone splatters into one window only.
    for (size_t i = 1; i < windows.size(); ++i) {
        if (windows[i - 1].db >= maxDb && windows[i].db >= maxDb) {
            return ::testing::AssertionFailure()
                   << hz << " Hz at " << windows[i].db << " dB (limit " << maxDb << ") in two "
                   << "windows in a row at " << windows[i].at << " s; windows:\n"
                   << vxtest::describe(windows);
        }
    }
    return ::testing::AssertionSuccess();
}

// The level (dB) of a microphone's tone straight from its daemon: what a member should hear.
double toneLevel(const vxtest::PrivatePulse& pulse, const char* source, int hz)
{
    SpeakerRecording microphone(pulse, "reference", source);
    recordFor(microphone, 1.5);
    return vxtest::medianDb(vxtest::toneWindows(microphone.samples(), hz, 0.1, 0.3));
}

// Waits (bounded) until the recording holds `seconds` more than it does now.
void recordFor(const SpeakerRecording& speaker, double seconds)
{
    const double until = speaker.seconds() + seconds;
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(static_cast<int>(seconds * 3000));
    while (speaker.seconds() < until && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
    }
}

// This process's member: events, the pictures it sends and receives, and its sound frames.
class Member : public rtc::IRtcEngineEventHandler,
               public media::IVideoFrameObserver,
               public media::IAudioFrameObserver
{
public:
    void onJoinChannelSuccess(const char*, rtc::user_id_t uid, int) override
    {
        note("joined " + std::to_string(uid));
    }
    void onRejoinChannelSuccess(const char*, rtc::user_id_t uid, int) override
    {
        note("rejoined " + std::to_string(uid));
    }
    void onError(int err, const char* msg) override
    {
        note("error " + std::to_string(err) + " " + (msg ? msg : ""));
    }
    void onWarning(int warn, const char* msg) override
    {
        note("warn " + std::to_string(warn) + " " + (msg ? msg : ""));
    }

    bool onCaptureVideoFrame(VideoFrame& frame) override
    {
        const size_t cw = (frame.width + 1) / 2, ch = (frame.height + 1) / 2;
        memset(frame.yBuffer, 0x50, static_cast<size_t>(frame.width) * frame.height);
        memset(frame.uBuffer, 0x60, cw * ch);
        memset(frame.vBuffer, 0xA0, cw * ch);
        return !picturesPaused.load();
    }
    // While set, no picture is sent (a camera that delivers nothing); sound goes on.
    std::atomic<bool> picturesPaused{false};
    bool onRenderVideoFrame(unsigned int uid, VideoFrame&) override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        ++mPictures[uid];
        mChanged.notify_all();
        return true;
    }

    // Sound frames by kind: calls, calls with a tone in them, and whether every frame had the
    // engine's format.
    struct Frames
    {
        int calls = 0;
        int loud = 0; // peak over 1000
        bool format = true;
        std::set<unsigned> uids;
    };
    enum Kind
    {
        Record,
        Playback,
        Mixed,
        BeforeMixing,
        Kinds
    };
    bool onRecordAudioFrame(AudioFrame& frame) override { return count(Record, 0, frame); }
    bool onPlaybackAudioFrame(AudioFrame& frame) override { return count(Playback, 0, frame); }
    bool onMixedAudioFrame(AudioFrame& frame) override { return count(Mixed, 0, frame); }
    bool onPlaybackAudioFrameBeforeMixing(unsigned int uid, AudioFrame& frame) override
    {
        count(BeforeMixing, uid, frame);
        return acceptMembers.load();
    }
    std::atomic<bool> acceptMembers{true};

    // What this member sent (its microphone after the echo canceller), the last minute of it.
    std::vector<short> sent()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mSent;
    }
    // The last seconds of what was sent, judged at hz: tells a canceller that took this
    // member's own voice apart from a loss on the way.
    std::string sentTail(int hz, double seconds = 4)
    {
        const std::vector<short> samples = sent();
        const double total = samples.size() / double(vxtest::kSoundRate);
        return "what this member sent, the last windows:\n" +
               vxtest::describe(
                   vxtest::toneWindows(samples, hz, 0.1, std::max(0.0, total - seconds)));
    }

    Frames frames(Kind kind)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mFrames[kind];
    }
    // Waits until every kind has `loud` frames with a tone in them.
    ::testing::AssertionResult waitForLoudFrames(int loud, std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        const bool ok = mChanged.wait_for(lock, timeout, [&] {
            for (const Frames& f : mFrames) {
                if (f.loud < loud) {
                    return false;
                }
            }
            return true;
        });
        if (ok) {
            return ::testing::AssertionSuccess();
        }
        auto result = ::testing::AssertionFailure();
        result << "waited " << timeout.count() << " ms for " << loud
               << " frames with sound of each kind; calls/loud:";
        for (const Frames& f : mFrames) {
            result << " " << f.calls << "/" << f.loud;
        }
        return result;
    }

    ::testing::AssertionResult waitFor(const std::string& prefix,
                                       std::chrono::milliseconds timeout = 60s)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        if (mChanged.wait_for(lock, timeout, [&] { return countLocked(prefix) > 0; })) {
            return ::testing::AssertionSuccess();
        }
        auto result = ::testing::AssertionFailure();
        result << "waited " << timeout.count() << " ms for \"" << prefix << "\"; saw:";
        for (const auto& line : mLines) {
            result << " [" << line << "]";
        }
        return result;
    }
    bool waitForPictures(unsigned uid, int count, std::chrono::milliseconds timeout = 60s)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, timeout, [&] { return mPictures[uid] >= count; });
    }
    size_t linesStartingWith(const std::string& prefix)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return countLocked(prefix);
    }
    std::string lines()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        std::string all;
        for (const auto& line : mLines) {
            all += "[" + line + "] ";
        }
        return all;
    }

private:
    void note(const std::string& line)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mLines.push_back(line);
        mChanged.notify_all();
    }
    size_t countLocked(const std::string& prefix) const
    {
        return static_cast<size_t>(std::count_if(mLines.begin(), mLines.end(), [&](const auto& l) {
            return l.compare(0, prefix.size(), prefix) == 0;
        }));
    }
    bool count(Kind kind, unsigned uid, const AudioFrame& frame)
    {
        int peak = 0;
        const auto* samples = static_cast<const short*>(frame.buffer);
        for (int i = 0; samples && i < frame.samples * frame.channels; ++i) {
            peak = std::max(peak, std::abs(static_cast<int>(samples[i])));
        }
        std::lock_guard<std::mutex> lock(mMutex);
        Frames& f = mFrames[kind];
        ++f.calls;
        f.loud += peak > 1000 ? 1 : 0;
        f.format = f.format && frame.type == FRAME_TYPE_PCM16 && frame.samplesPerSec == 48000 &&
                   frame.channels == 1 && frame.bytesPerSample == 2 && frame.samples > 0 &&
                   (kind == Record || frame.samples == 480);
        if (kind == BeforeMixing) {
            f.uids.insert(uid);
        }
        if (kind == Record && samples && frame.channels == 1) {
            constexpr size_t kKept = 60 * vxtest::kSoundRate;
            mSent.insert(mSent.end(), samples, samples + frame.samples);
            if (mSent.size() > 2 * kKept) {
                mSent.erase(mSent.begin(), mSent.end() - static_cast<long>(kKept));
            }
        }
        mChanged.notify_all();
        return true;
    }

    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<std::string> mLines;
    std::map<unsigned, int> mPictures;
    Frames mFrames[Kinds];
    std::vector<short> mSent;
};

struct ReleaseEngine
{
    void operator()(rtc::IRtcEngine* engine) const { engine->release(true); }
};
using Engine = std::unique_ptr<rtc::IRtcEngine, ReleaseEngine>;

// This process's member joined, set up as the co-host plug-in does it (sound as asked).
Engine joinedEngine(Member& member, bool sound, const std::string& url, const char* channel)
{
    Engine engine(createAgoraRtcEngine());
    rtc::RtcEngineContext context;
    context.eventHandler = &member;
    context.appId = kAppId;
    context.serverUrl = url.c_str();
    EXPECT_EQ(engine->initialize(context), 0);
    void* media = nullptr;
    EXPECT_EQ(engine->queryInterface(rtc::AGORA_IID_MEDIA_ENGINE, &media), 0);
    static_cast<media::IMediaEngine*>(media)->registerAudioFrameObserver(&member);
    static_cast<media::IMediaEngine*>(media)->registerVideoFrameObserver(&member);
    static_cast<media::IMediaEngine*>(media)->release();
    EXPECT_EQ(engine->enableVideo(), 0);
    EXPECT_EQ(engine->setChannelProfile(0), 0);
    if (sound) {
        EXPECT_EQ(engine->enableAudio(), 0);
    }
    EXPECT_EQ(engine->setVideoProfile(512, 576, 15, 1100), 0);
    EXPECT_EQ(engine->joinChannel("", channel, "", kOwnUid), 0);
    return engine;
}

class RtcSoundTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(JanusTestEnvironment::get().ready()) << JanusTestEnvironment::get().why();
        ASSERT_TRUE(own.isReady()) << own.logText();
        ASSERT_TRUE(peer.isReady()) << peer.logText();
        ASSERT_TRUE(toneRoomMicrophone(own, kOwnHz));
        ASSERT_TRUE(toneRoomMicrophone(peer, kPeerHz));
        ownLevel = toneLevel(own, kRoomMonitor, kOwnHz);
        peerLevel = toneLevel(peer, kRoomMonitor, kPeerHz);
        ASSERT_GT(ownLevel, -40) << "the microphone's tone is missing";
        ASSERT_GT(peerLevel, -40) << "the peer's microphone's tone is missing";
    }
    std::string url() const { return JanusTestEnvironment::get().url(); }

    std::vector<std::string> peerEnvironment(bool sound) const
    {
        std::vector<std::string> env = peer.environment();
        env.push_back(std::string("VXRTC_PEER_AUDIO=") + (sound ? "1" : "0"));
        return env;
    }
    std::unique_ptr<PeerProcess> startPeer(const std::string& server, const char* channel,
                                           bool sound)
    {
        return std::make_unique<PeerProcess>(server, kAppId, channel, kPeerUid, 0xB0, 120, 0x60,
                                             0xA0, peerEnvironment(sound));
    }

    vxtest::PrivatePulse own;
    vxtest::PrivatePulse peer{vxtest::PrivatePulse::For::Child};
    double ownLevel = -120;
    double peerLevel = -120;
};

} // namespace

// Each hears the other's microphone and never its own: while both talk at once (the cancellers'
// double talk), and then each alone at its level in nearly every 100 ms window. The observer
// sees every kind of frame with real sound in the engine's format.
TEST_F(RtcSoundTest, TwoMembersHearEachOtherAndNotThemselves)
{
    SpeakerRecording ownSpeaker(own, "own");
    SpeakerRecording peerSpeaker(peer, "peer");
    Member member;
    auto partner = startPeer(url(), "pk-sound", true);
    ASSERT_TRUE(partner->waitFor("joined 2", 60000));
    Engine engine = joinedEngine(member, true, url(), "pk-sound");
    ASSERT_TRUE(member.waitFor("joined 1"));

    double started = 0;
    EXPECT_TRUE(hears(ownSpeaker, kPeerHz, peerLevel, &started, kDoubleTalkToleranceDb, 0,
                      kDoubleTalkShare));
    EXPECT_TRUE(
        hears(peerSpeaker, kOwnHz, ownLevel, nullptr, kDoubleTalkToleranceDb, 0, kDoubleTalkShare))
        << member.sentTail(kOwnHz);
    EXPECT_TRUE(neverHears(ownSpeaker, kOwnHz, ownLevel - kAbsentBelowDb, started));
    EXPECT_TRUE(neverHears(peerSpeaker, kPeerHz, peerLevel - kAbsentBelowDb, started));

    // Each alone: heard at its level.
    ASSERT_TRUE(quiet(peer));
    ASSERT_TRUE(drained(ownSpeaker, kPeerHz, peerLevel - kAbsentBelowDb));
    EXPECT_TRUE(
        hears(peerSpeaker, kOwnHz, ownLevel, nullptr, kLevelToleranceDb, peerSpeaker.seconds()))
        << member.sentTail(kOwnHz);
    ASSERT_TRUE(speak(peer, kPeerHz));
    ASSERT_TRUE(quiet(own));
    ASSERT_TRUE(drained(peerSpeaker, kOwnHz, ownLevel - kAbsentBelowDb));
    EXPECT_TRUE(
        hears(ownSpeaker, kPeerHz, peerLevel, nullptr, kLevelToleranceDb, ownSpeaker.seconds()));

    EXPECT_TRUE(member.waitForLoudFrames(100, 20s));
    for (auto kind : {Member::Record, Member::Playback, Member::Mixed, Member::BeforeMixing}) {
        EXPECT_TRUE(member.frames(kind).format) << "frame kind " << kind;
    }
    EXPECT_EQ(member.frames(Member::BeforeMixing).uids, std::set<unsigned>{kPeerUid});
    EXPECT_TRUE(partner->waitFor("sound member 1 100 ", 20000)) << "the peer's observer";
    EXPECT_EQ(member.linesStartingWith("warn"), 0u) << member.lines();
    engine.reset();
}

// A microphone that delivers nothing (a device that stalls; here a pipe nobody writes) does not
// keep the partner from being heard: the speaker plays without waiting for it.
TEST_F(RtcSoundTest, AMicrophoneThatDeliversNothingDoesNotSilenceThePartner)
{
    ASSERT_TRUE(own.pactl("load-module module-pipe-source source_name=vx_stalled_mic file=" +
                          own.folder() + "/stalled-microphone format=s16le rate=48000 channels=1"));
    ASSERT_TRUE(own.pactl("set-default-source vx_stalled_mic"));
    SpeakerRecording ownSpeaker(own, "own");
    Member member;
    auto partner = startPeer(url(), "pk-stalled-mic", true);
    ASSERT_TRUE(partner->waitFor("joined 2", 60000));
    Engine engine = joinedEngine(member, true, url(), "pk-stalled-mic");
    ASSERT_TRUE(member.waitFor("joined 1"));
    EXPECT_TRUE(hears(ownSpeaker, kPeerHz, peerLevel));
    engine.reset();
}

// The peer's speaker sounds into its microphone (a room: its speaker's echo, and its own tone
// when the peer talks): while the peer listens, its echo canceller keeps our voice from coming
// back to us; while both talk, each still hears the other. Our microphone hears a voice
// (syllables), not a steady tone: a steady tone matches a copy of itself at any delay, so it
// could not show whether the canceller has the echo's delay right.
// The echo is judged while only we talk, as echo return loss is: with the peer's steady tone
// under it all along, the canceller (which holds back while both talk) takes our voice only
// 8-13 dB down.
TEST_F(RtcSoundTest, TheEchoOfTheSpeakerIsNotSentBack)
{
    // The peer's speaker sounds in its room with a delay, as a room carries it.
    ASSERT_TRUE(peer.pactl("load-module module-loopback source=" + speakerMonitor() +
                           " sink=" + kRoom + " latency_msec=40"));
    ASSERT_TRUE(quiet(own));
    RoomVoice talking(own, 7);
    double voiceLevel = -120;
    {
        SpeakerRecording microphone(own, "microphone", kRoomMonitor);
        recordFor(microphone, 3);
        voiceLevel = vxtest::medianDb(voiceWindows(microphone.samples(), 0.5));
    }
    ASSERT_GT(voiceLevel, -40) << "the voice is missing from the microphone";

    SpeakerRecording ownSpeaker(own, "own");
    SpeakerRecording peerSpeaker(peer, "peer");
    Member member;
    auto partner = startPeer(url(), "pk-echo", true);
    ASSERT_TRUE(partner->waitFor("joined 2", 60000));
    Engine engine = joinedEngine(member, true, url(), "pk-echo");
    ASSERT_TRUE(member.waitFor("joined 1"));
    ASSERT_TRUE(hears(ownSpeaker, kPeerHz, peerLevel, nullptr, 20));

    // The peer listens; its canceller adapts within seconds. From then on our voice comes back
    // held down, and the peer hears it.
    ASSERT_TRUE(quiet(peer));
    ASSERT_TRUE(drained(ownSpeaker, kPeerHz, peerLevel - kAbsentBelowDb));
    recordFor(ownSpeaker, 5);
    const double settledOwn = ownSpeaker.seconds(), settledPeer = peerSpeaker.seconds();
    EXPECT_TRUE(heldDown(ownSpeaker, voiceWindows, voiceLevel, settledOwn, 4, 15))
        << "our voice came back";
    EXPECT_TRUE(soundsAt(peerSpeaker, voiceWindows, voiceLevel, settledPeer, 4, kLevelToleranceDb))
        << "the peer's speaker, our voice";

    // Both talk: each hears the other.
    ASSERT_TRUE(speak(peer, kPeerHz));
    double started = 0;
    EXPECT_TRUE(hears(ownSpeaker, kPeerHz, peerLevel, &started, kDoubleTalkToleranceDb,
                      ownSpeaker.seconds(), kDoubleTalkShare));
    EXPECT_TRUE(soundsAt(peerSpeaker, voiceWindows, voiceLevel, peerSpeaker.seconds(), 4,
                         kDoubleTalkToleranceDb))
        << "the peer's speaker, our voice, while the peer talks";
    engine.reset();
}

// Sound only where enableAudio asked for it: a member without it neither plays the other's
// sound nor sends its own, and its observer gets no sound frames; pictures go on both ways.
TEST_F(RtcSoundTest, WithoutEnableAudioNothingIsHeard)
{
    struct Case
    {
        bool ownSound, peerSound;
    } cases[] = {{false, true}, {true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("own sound ") + (c.ownSound ? "on" : "off") + ", peer's " +
                     (c.peerSound ? "on" : "off"));
        const std::string channel = std::string("pk-quiet-") + (c.ownSound ? "1" : "2");
        SpeakerRecording ownSpeaker(own, "own-" + channel);
        SpeakerRecording peerSpeaker(peer, "peer-" + channel);
        Member member;
        auto partner = startPeer(url(), channel.c_str(), c.peerSound);
        ASSERT_TRUE(partner->waitFor("joined 2", 60000));
        Engine engine = joinedEngine(member, c.ownSound, url(), channel.c_str());
        ASSERT_TRUE(member.waitFor("joined 1"));
        // Both directions carry pictures: the connections are up.
        ASSERT_TRUE(member.waitForPictures(kPeerUid, 30));
        ASSERT_TRUE(partner->waitFor("render 1 ", 60000));
        const double from = ownSpeaker.seconds();
        recordFor(ownSpeaker, 4);
        recordFor(peerSpeaker, 1);
        EXPECT_TRUE(neverHears(ownSpeaker, kPeerHz, -70, from));
        EXPECT_TRUE(neverHears(peerSpeaker, kOwnHz, -70, 0));
        if (!c.ownSound) {
            for (auto kind : {Member::Record, Member::Playback, Member::Mixed}) {
                EXPECT_EQ(member.frames(kind).calls, 0) << "frame kind " << kind;
            }
        }
        EXPECT_EQ(member.frames(Member::BeforeMixing).calls, 0);
        engine.reset();
    }
}

// A member the observer leaves out before mixing is not heard, though its sound arrives.
TEST_F(RtcSoundTest, AMemberLeftOutBeforeMixingIsNotHeard)
{
    SpeakerRecording ownSpeaker(own, "own");
    Member member;
    member.acceptMembers = false;
    auto partner = startPeer(url(), "pk-left-out", true);
    ASSERT_TRUE(partner->waitFor("joined 2", 60000));
    Engine engine = joinedEngine(member, true, url(), "pk-left-out");
    ASSERT_TRUE(member.waitFor("joined 1"));
    // Its sound arrives: 3 s of frames of it, with its tone in them.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (member.frames(Member::BeforeMixing).loud < 300 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_GE(member.frames(Member::BeforeMixing).loud, 300) << "the member's sound never arrived";
    EXPECT_TRUE(neverHears(ownSpeaker, kPeerHz, -70, 0));
    EXPECT_EQ(member.frames(Member::Playback).loud, 0);
    engine.reset();
}

// No PulseAudio at all: the co-host goes on with pictures both ways, and each direction of
// sound is reported once, with its reason.
TEST_F(RtcSoundTest, WithoutPulseAudioPicturesGoOnAndTheFailureIsReportedOnce)
{
    setenv("PULSE_SERVER", "unix:/nonexistent/vx-no-pulse", 1);
    Member member;
    auto partner = startPeer(url(), "pk-no-pulse", true);
    ASSERT_TRUE(partner->waitFor("joined 2", 60000));
    Engine engine = joinedEngine(member, true, url(), "pk-no-pulse");
    ASSERT_TRUE(member.waitFor("joined 1"));
    EXPECT_TRUE(member.waitForPictures(kPeerUid, 30));
    EXPECT_TRUE(partner->waitFor("render 1 ", 60000));
    EXPECT_TRUE(member.waitFor("warn " + std::to_string(rtc::WARN_AUDIO_RECORDING_FAILED) +
                               " no microphone: "));
    EXPECT_TRUE(member.waitFor("warn " + std::to_string(rtc::WARN_AUDIO_PLAYOUT_FAILED) +
                               " no sound output: "));
    // Pictures go on for seconds more; the failure stays reported once.
    EXPECT_TRUE(member.waitForPictures(kPeerUid, 60));
    EXPECT_EQ(member.linesStartingWith("warn"), 2u) << member.lines();
    EXPECT_EQ(member.linesStartingWith("error"), 0u) << member.lines();
    engine.reset();
}

// A member whose pictures pause while it talks keeps its connection: the partner hears it
// through the pause at its level and reports no interruption, well past the period after which
// a stream that brings nothing is made again.
TEST_F(RtcSoundTest, PicturesThatPauseDoNotCutTheSound)
{
    setenv("VXRTC_RECOVERY_MS", "100,500,1500,1200", 1); // the partner's too
    Member member;
    auto partner = startPeer(url(), "pk-sound-pause", true);
    ASSERT_TRUE(partner->waitFor("joined 2", 60000));
    Engine engine = joinedEngine(member, true, url(), "pk-sound-pause");
    ASSERT_TRUE(member.waitFor("joined 1"));
    ASSERT_TRUE(partner->waitFor("render 1 ", 60000)) << "the partner saw none of our pictures";
    ASSERT_TRUE(quiet(peer));

    member.picturesPaused = true;
    const auto pausedAt = std::chrono::steady_clock::now();
    SpeakerRecording peerSpeaker(peer, "peer-paused");
    EXPECT_TRUE(hears(peerSpeaker, kOwnHz, ownLevel, nullptr, kLevelToleranceDb, 0))
        << member.sentTail(kOwnHz);
    // Twice the stall period at least, whatever hears() took.
    std::this_thread::sleep_until(pausedAt + 2500ms);
    EXPECT_FALSE(partner->waitFor("connection interrupted", 200));
    member.picturesPaused = false;
    engine.reset();
    unsetenv("VXRTC_RECOVERY_MS");
}

// After the server dies and comes back, the connections are made again with their sound: each
// member alone is heard at its level, before and after.
TEST_F(RtcSoundTest, SoundComesBackWithTheServer)
{
    setenv("VXRTC_RECOVERY_MS", "100,500,1500,1200", 1);
    vxtest::JanusServer server;
    std::string why;
    ASSERT_TRUE(server.start(&why, 8193)) << why;
    Member member;
    auto partner = startPeer(server.url(), "pk-sound-back", true);
    ASSERT_TRUE(partner->waitFor("joined 2", 60000));
    Engine engine = joinedEngine(member, true, server.url(), "pk-sound-back");
    ASSERT_TRUE(member.waitFor("joined 1"));
    ASSERT_TRUE(quiet(own));
    {
        SpeakerRecording ownSpeaker(own, "own-before");
        ASSERT_TRUE(hears(ownSpeaker, kPeerHz, peerLevel));
    }
    server.kill();
    ASSERT_TRUE(server.start(&why, 8193)) << why;
    ASSERT_TRUE(member.waitFor("rejoined 1"));
    SpeakerRecording ownSpeaker(own, "own-after");
    SpeakerRecording peerSpeaker(peer, "peer-after");
    EXPECT_TRUE(hears(ownSpeaker, kPeerHz, peerLevel));
    ASSERT_TRUE(quiet(peer));
    ASSERT_TRUE(drained(ownSpeaker, kPeerHz, peerLevel - kAbsentBelowDb));
    ASSERT_TRUE(speak(own, kOwnHz));
    EXPECT_TRUE(
        hears(peerSpeaker, kOwnHz, ownLevel, nullptr, kLevelToleranceDb, peerSpeaker.seconds()))
        << member.sentTail(kOwnHz);
    engine.reset();
    unsetenv("VXRTC_RECOVERY_MS");
}
