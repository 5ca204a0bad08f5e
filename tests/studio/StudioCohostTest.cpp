// A co-host in the broadcast, end to end: the host is live to a local nginx ingest, the platform
// says a co-host session runs, a second member of the session's channel (a peer program on the
// real-time engine) sends a flat colour, and the recording at the ingest shows that colour where
// the co-host's picture stands; the peer's voice is heard there at the co-host volume the
// platform sets.
#include "RoomFixture.h"

#include "JanusTestEnvironment.h"
#include "PeerProcess.h"
#include "JsonHelper.h"
#include "Picture.h"
#include "PrivatePulse.h"
#include "Sound.h"
#include "SettingWindow.h"
#include "WebApi.h"

#include <QElapsedTimer>
#include <QSlider>
#include <QTest>
#include <algorithm>
#include <cmath>
#include <functional>
#include <iostream>
#include <memory>
#include <cstdio>
#include <cstdlib>

using namespace roomtest;
using vxtest::region;
using vxtest::SourceRegion;

namespace {

// The peer's picture: luma 0xB0 with the engine peer's fixed chroma (Cb 0x60, Cr 0xA0), which
// the co-host plug-in hands to libobs as BT.601 limited range.
constexpr int kPeerLuma = 0xB0;

vxtest::Rgb bt601(int y, int cb, int cr)
{
    auto clamp = [](double v) { return std::clamp(static_cast<int>(std::lround(v)), 0, 255); };
    const double l = 1.164 * (y - 16);
    return {clamp(l + 1.596 * (cr - 128)), clamp(l - 0.392 * (cb - 128) - 0.813 * (cr - 128)),
            clamp(l + 2.017 * (cb - 128))};
}

bool layoutOn()
{
    return core_filter_enabled("camera", "agora_filter") && core_source_exist("agora_video") &&
           core_source_exist("local_agora_video");
}

// The host's camera: a looping clip of one colour, played by libobs's media source, so that
// pictures reach the co-host filter as they do from a real camera.
const vxtest::Rgb kCameraColour{32, 64, 192};

class StudioCohost : public RoomFixture
{
protected:
    void SetUp() override
    {
        RoomFixture::SetUp();
        if (HasFatalFailure())
            return;
        const std::string clip = dir.filePath(QStringLiteral("camera.mkv")).toStdString();
        char colour[16];
        snprintf(colour, sizeof colour, "0x%02X%02X%02X", kCameraColour.r, kCameraColour.g,
                 kCameraColour.b);
        vxtest::run("timeout 60 ffmpeg -v error -y -f lavfi -i color=c=" + std::string(colour) +
                    ":s=640x360:r=30:d=2 -pix_fmt yuv420p -c:v mpeg4 -q:v 2 '" + clip + "'");
        core_source_remove("camera");
        ASSERT_EQ(core_create_new_source("ffmpeg_source", "camera", 1), 0);
        const std::string settings =
            "{\"local_file\":\"" + clip + "\",\"is_local_file\":true,\"looping\":true}";
        ASSERT_TRUE(core_set_source_settings("camera", settings.c_str(), ""));
        core_sceneitem_set_info("camera", 3);
    }
    void TearDown() override
    {
        RoomFixture::TearDown();
        core_source_remove("camera");
    }
};

// The co-host's voice: this process's own sound server (the host's: a 440 Hz microphone and a
// null speaker), and the peer's, whose microphone hears a room with a 660 Hz tone in it. The
// engine plays the peer's voice on the host's speaker, from where the co-host sound capture puts
// it into the broadcast at the co-host volume. Both servers exist before the window starts
// vxmedia and the co-host engine (SetUp).
constexpr int kPeerHz = 660;
// The peer's tone in the recording against its microphone: Opus, the engine's echo canceller and
// jitter buffer, AAC.
constexpr double kVoiceToleranceDb = 6;
// Two volumes against each other: the same road, only the capture's multiplier differs.
constexpr double kStepToleranceDb = 1.5;
#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer on a loaded machine the voice drops out in up to half the windows
// (seen: 17 of 30); its level, judged by the median, stays right.
constexpr double kVoiceShare = 0.5;
#else
constexpr double kVoiceShare = 0.75;
#endif
// Silenced: under the quieter level by this much.
constexpr double kAbsentBelowDb = 20;
// A new volume is judged from this long after it first shows in the recording.
constexpr double kVolumeSettleSeconds = 1.5;
constexpr double kJudgedSeconds = 3.0;

double volumeDb(int percent)
{
    return 20.0 * std::log10(percent / 100.0);
}

// The platform's pushed co-host volume.
std::string setPkAudio(int voice)
{
    Json::Value context;
    context["message"] =
        "{\"type\":\"setPkAudio\",\"data\":{\"voice\":" + std::to_string(voice) + "}}";
    Json::Value event;
    event["eventCode"] = "PUSH_MESSAGE";
    event["context"] = context;
    return ChatRoomServer::event("room-" + UserInfo::getInstance()->programId, "pk",
                                 JsonHelper::toString(event));
}

// `pred`, asked at most every half second: each asking decodes the recording.
std::function<bool()> everyHalfSecond(std::function<bool()> pred)
{
    auto since = std::make_shared<QElapsedTimer>();
    return [since, pred] {
        if (since->isValid() && since->elapsed() < 500)
            return false;
        since->start();
        return pred();
    };
}

class StudioCohostVoice : public StudioCohost
{
protected:
    // The peer's tone in `file` over kJudgedSeconds recorded from `from` seconds on (waited for,
    // bounded).
    std::vector<vxtest::SoundWindow> peerToneFrom(const std::string& file, double from)
    {
        std::vector<vxtest::SoundWindow> windows;
        waitUntil(everyHalfSecond([&] {
                      windows =
                          vxtest::toneWindows(vxtest::decodeSound(file, true), kPeerHz, 0.1, from);
                      return windows.size() >= size_t(kJudgedSeconds * 10);
                  }),
                  30000);
        windows.resize(std::min(windows.size(), size_t(kJudgedSeconds * 10)));
        return windows;
    }

    // The recording's second, from `from` on, where the peer's tone first holds `at` for three
    // windows in a row (waited for, bounded; -1 if never). The broadcast's sound lags a volume
    // change by its buffering, which grows on a loaded machine.
    double settledAt(const std::string& file, double from, const std::function<bool(double)>& at)
    {
        double found = -1;
        waitUntil(everyHalfSecond([&] {
                      const auto w =
                          vxtest::toneWindows(vxtest::decodeSound(file, true), kPeerHz, 0.1, from);
                      for (size_t i = 0; i + 2 < w.size() && found < 0; ++i)
                          if (at(w[i].db) && at(w[i + 1].db) && at(w[i + 2].db))
                              found = w[i].at;
                      return found >= 0;
                  }),
                  30000);
        return found;
    }

    double recordedSeconds(const std::string& file)
    {
        return vxtest::decodeSound(file, true).size() / double(vxtest::kSoundRate);
    }

    vxtest::PrivatePulse pulse;
    vxtest::PrivatePulse peerPulse{vxtest::PrivatePulse::For::Child};
};

} // namespace

// The platform's co-host volume ("setPkAudio") sets how loud viewers hear the co-host: 60 %, then
// 18 % (10.5 dB lower: libobs multiplies the samples by the volume); the host's own slider in the
// settings window brings it back to 60 %; then the platform's 0 silences it.
TEST_F(StudioCohostVoice, CohostVoiceInTheBroadcastFollowsTheCohostVolume)
{
    ASSERT_TRUE(pulse.isReady()) << pulse.logText();
    ASSERT_TRUE(peerPulse.isReady()) << peerPulse.logText();
    const std::string failed = peerPulse.toneRoomMicrophone(kPeerHz);
    ASSERT_TRUE(failed.empty()) << "pactl " << failed;
    // (A room nobody listens to yet hands its first blocks over only after a second or two.)
    const double peerMicDb = vxtest::medianDb(vxtest::toneWindows(
        peerPulse.record(vxtest::PrivatePulse::kRoomMonitor, 4.0), kPeerHz, 0.1, 0.3));
    ASSERT_GT(peerMicDb, -40.0) << "the peer's microphone does not hear its tone; "
                                << peerPulse.logText();

    room.setReplyHeartbeats(true);
    showAndConnect();
    server.setReply(kPkInfoPath, 200, pkInfoReply(200, "2002", "3003"));
    vxtest::RtmpIngest ingest;
    goLive(ingest, "voice");
    ASSERT_TRUE(waitUntil(layoutOn, 10000));
    ASSERT_TRUE(JanusTestEnvironment::get().ready()) << JanusTestEnvironment::get().why();
    std::vector<std::string> env = peerPulse.environment();
    env.push_back("VXRTC_PEER_AUDIO=1");
    PeerProcess peer(JanusTestEnvironment::get().url(), kRtcAppId, "2002-3003", 3003, kPeerLuma,
                     120, 0x60, 0xA0, env);
    ASSERT_TRUE(peer.running());
    EXPECT_TRUE(peer.waitFor("joined 3003", 10000));
    const std::string file = ingest.recording("voice");

    // The voice at 60 %, once it sounds (a first join on a busy machine takes seconds; bounded).
    ASSERT_TRUE(room.send(setPkAudio(60)));
    ASSERT_TRUE(waitUntil(
        [] { return std::fabs(core_get_source_volume("audio_output_capture") - 0.6f) < 1e-4; },
        10000));
    const double loudDb = peerMicDb + volumeDb(60);
    std::vector<vxtest::SoundWindow> tail;
    double sounding = -1;
    waitUntil(everyHalfSecond([&] {
                  tail = vxtest::toneWindows(vxtest::decodeSound(file, true), kPeerHz);
                  for (size_t i = 0; i + 2 < tail.size() && sounding < 0; ++i)
                      if (std::fabs(tail[i].db - loudDb) <= kVoiceToleranceDb &&
                          std::fabs(tail[i + 1].db - loudDb) <= kVoiceToleranceDb &&
                          std::fabs(tail[i + 2].db - loudDb) <= kVoiceToleranceDb)
                          sounding = tail[i].at;
                  return sounding >= 0;
              }),
              45000);
    if (tail.size() > 30)
        tail.erase(tail.begin(), tail.end() - 30);
    ASSERT_GE(sounding, 0) << "the co-host's " << kPeerHz << " Hz never sounded at " << loudDb
                           << " dB in the recording; its last windows:\n"
                           << vxtest::describe(tail);
    const auto loud = peerToneFrom(file, sounding + 1.0);
    const auto atLevel = [](const std::vector<vxtest::SoundWindow>& w, double db) {
        return size_t(std::count_if(w.begin(), w.end(), [&](const vxtest::SoundWindow& x) {
            return std::fabs(x.db - db) <= kVoiceToleranceDb;
        }));
    };
    ASSERT_EQ(loud.size(), size_t(kJudgedSeconds * 10));
    EXPECT_GE(atLevel(loud, loudDb), kVoiceShare * loud.size())
        << "at 60 %, expected " << loudDb << " dB:\n"
        << vxtest::describe(loud);

    // 18 %: the same voice, 10.5 dB lower.
    ASSERT_TRUE(room.send(setPkAudio(18)));
    ASSERT_TRUE(waitUntil(
        [] { return std::fabs(core_get_source_volume("audio_output_capture") - 0.18f) < 1e-4; },
        10000));
    const double quietDb = peerMicDb + volumeDb(18);
    const double quietFrom = settledAt(file, recordedSeconds(file), [&](double db) {
        return std::fabs(db - quietDb) <= kVoiceToleranceDb;
    });
    ASSERT_GE(quietFrom, 0) << "the co-host's voice never went down to " << quietDb << " dB";
    const auto quiet = peerToneFrom(file, quietFrom + kVolumeSettleSeconds);
    ASSERT_EQ(quiet.size(), size_t(kJudgedSeconds * 10));
    const double step = vxtest::medianDb(quiet) - vxtest::medianDb(loud);
    std::cout << "co-host voice: microphone " << peerMicDb << " dB, at 60 % "
              << vxtest::medianDb(loud) << " dB, at 18 % " << vxtest::medianDb(quiet)
              << " dB (step " << step << " dB)" << std::endl;
    EXPECT_NEAR(step, volumeDb(18) - volumeDb(60), kStepToleranceDb)
        << "at 60 %:\n"
        << vxtest::describe(loud) << "at 18 %:\n"
        << vxtest::describe(quiet);
    EXPECT_GE(atLevel(quiet, quietDb), kVoiceShare * quiet.size()) << vxtest::describe(quiet);

    // The host's own co-host slider (the settings window) brings it back up to 60 %.
    button("openSettingBtn")->click();
    SettingWindow* settings = window->settingWindow();
    ASSERT_NE(settings, nullptr);
    settings->outputAudioSlider->setValue(60);
    EXPECT_FLOAT_EQ(core_get_source_volume("audio_output_capture"), 0.6f);
    const double backFrom = settledAt(file, recordedSeconds(file), [&](double db) {
        return std::fabs(db - loudDb) <= kVoiceToleranceDb;
    });
    ASSERT_GE(backFrom, 0) << "the settings window's slider never brought the co-host's voice "
                           << "back up to " << loudDb << " dB";
    const auto back = peerToneFrom(file, backFrom + kVolumeSettleSeconds);
    ASSERT_EQ(back.size(), size_t(kJudgedSeconds * 10));
    EXPECT_NEAR(vxtest::medianDb(back) - vxtest::medianDb(quiet), volumeDb(60) - volumeDb(18),
                kStepToleranceDb)
        << "at 18 %:\n"
        << vxtest::describe(quiet) << "back at 60 % by the slider:\n"
        << vxtest::describe(back);
    EXPECT_GE(atLevel(back, loudDb), kVoiceShare * back.size()) << vxtest::describe(back);
    QTest::mouseClick(settings->settingCancelBtn, Qt::LeftButton);

    // 0: silent. (The host's own 440 Hz goes on; a drop-out of it splatters some 30 dB down.)
    ASSERT_TRUE(room.send(setPkAudio(0)));
    ASSERT_TRUE(
        waitUntil([] { return core_get_source_volume("audio_output_capture") == 0.0f; }, 10000));
    const auto silent = [&](double db) { return db < quietDb - kAbsentBelowDb; };
    const double mutedFrom = settledAt(file, recordedSeconds(file), silent);
    ASSERT_GE(mutedFrom, 0) << "the co-host's voice never went silent";
    const auto muted = peerToneFrom(file, mutedFrom + kVolumeSettleSeconds);
    ASSERT_EQ(muted.size(), size_t(kJudgedSeconds * 10));
    std::cout << "co-host voice muted: " << vxtest::medianDb(muted) << " dB" << std::endl;
    EXPECT_GE(size_t(std::count_if(muted.begin(), muted.end(),
                                   [&](const vxtest::SoundWindow& x) { return silent(x.db); })),
              size_t(0.9 * muted.size()))
        << vxtest::describe(muted);
    stopLive();
    ingest.stop();
}

TEST_F(StudioCohost, CoHostColourReachesTheRecordedBroadcast)
{
    const vxtest::Rgb peerColour = bt601(kPeerLuma, 0x60, 0xA0);
    room.setReplyHeartbeats(true);
    showAndConnect();

    // The platform reports the session when the broadcast starts: the layout goes on.
    server.setReply(kPkInfoPath, 200, pkInfoReply(200, "2002", "3003"));
    vxtest::RtmpIngest ingest;
    goLive(ingest, "cohost");
    ASSERT_TRUE(waitUntil(layoutOn, 10000));
    EXPECT_EQ(obsLogHits("channelId=2002-3003,ownUserId=2002"), 1);

    // Where the co-host's picture shows: its part of the output not covered by the host's own
    // picture (created after it, so drawn over it).
    const SourceRegion cohost = region("agora_video");
    const SourceRegion own = region("local_agora_video");
    const float left = std::max(cohost.x, own.x + own.w);
    const float right = std::min(cohost.x + cohost.w, static_cast<float>(kWidth));
    ASSERT_LT(left + 8, right) << "no uncovered part of the co-host picture";
    const int sampleX = static_cast<int>((left + right) / 2);
    const int sampleY = static_cast<int>(
        std::clamp(cohost.y + cohost.h / 2, 0.0f, static_cast<float>(kHeight - 1)));

    // Let some frames go out before the co-host is there.
    vxtest::waitUntil([] { return false; }, 1500);

    ASSERT_TRUE(JanusTestEnvironment::get().ready()) << JanusTestEnvironment::get().why();
    PeerProcess peer(JanusTestEnvironment::get().url(), kRtcAppId, "2002-3003", 3003, kPeerLuma,
                     60);
    ASSERT_TRUE(peer.running());
    EXPECT_TRUE(peer.waitFor("joined 3003", 10000));
    EXPECT_TRUE(waitUntil([] { return obsLogHits("uid=3003 onUserJoin") > 0; }, 10000));
    // The co-host stays until its picture has reached the ingest (a first join on a busy or fresh
    // machine takes seconds), read from the key frames of the recording as it grows; bounded.
    QElapsedTimer sinceRead;
    const auto recorded = [&] {
        if (sinceRead.isValid() && sinceRead.elapsed() < 500)
            return false; // one ffmpeg read every half second
        sinceRead.start();
        bool seen = false;
        vxtest::forEachKeyFrame(ingest.recording("cohost"), kWidth, kHeight,
                                [&](const vxtest::RgbImage& frame) {
                                    seen = vxtest::near(frame.at(sampleX, sampleY), peerColour, 16);
                                    return !seen;
                                });
        return seen;
    };
    EXPECT_TRUE(waitUntil(recorded, 45000))
        << "the co-host's picture did not reach the ingest within 45 s";
    vxtest::waitUntil([] { return false; }, 1000);

    // The co-host leaves while the host is live: nothing breaks, the broadcast goes on.
    peer.stop();
    EXPECT_TRUE(waitUntil([] { return obsLogHits("uid=3003,reason=") > 0; }, 10000));
    vxtest::waitUntil([] { return false; }, 1000);
    EXPECT_EQ(window->liveState(), 1);
    EXPECT_TRUE(layoutOn());

    // The platform no longer knows the session: the layout comes down.
    server.setReply(kPkInfoPath, 200, envelope(-1));
    WebApi::getPkInfo(window.get());
    EXPECT_TRUE(waitUntil([] { return !core_filter_enabled("camera", "agora_filter"); }, 10000));
    EXPECT_FALSE(core_source_exist("agora_video"));

    stopLive();
    ingest.stop();

    const auto frames = vxtest::decodeFrames(ingest.recording("cohost"), kWidth, kHeight, 3);
    ASSERT_GT(frames.size(), 30u) << ingest.errorLog();
    const vxtest::RgbImage* shown = nullptr;
    for (const auto& frame : frames)
        if (!shown && vxtest::near(frame.at(sampleX, sampleY), peerColour, 16))
            shown = &frame;
    ASSERT_NE(shown, nullptr) << "co-host colour " << vxtest::describe(peerColour) << " never at "
                              << sampleX << "," << sampleY << "; first frame has "
                              << vxtest::describe(frames.front().at(sampleX, sampleY))
                              << ", last has "
                              << vxtest::describe(frames.back().at(sampleX, sampleY));
    // Beside it, the host's own picture as sent into the channel: the camera's colour.
    const int ownX = static_cast<int>((std::max(own.x, 0.0f) + cohost.x) / 2);
    EXPECT_TRUE(vxtest::near(shown->at(ownX, sampleY), kCameraColour, 16))
        << vxtest::describe(shown->at(ownX, sampleY)) << " at " << ownX << "," << sampleY;
    // It came with the co-host: the first frames, sent before the peer joined, do not show it.
    EXPECT_FALSE(vxtest::near(frames.front().at(sampleX, sampleY), peerColour, 16));
    if (const char* out = std::getenv("VX_SNAPSHOT_DIR"))
        shown->savePng(std::string(out) + "/studio-cohost.png");
}
