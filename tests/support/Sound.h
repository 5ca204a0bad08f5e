// What a recording sounds like: its sound track decoded by ffmpeg to 48 kHz mono, judged in short
// windows (level in dB of full scale, pitch by zero crossings; or the level of one tone among
// others, by Goertzel), so that a tone that comes and goes in bursts fails even where its average
// level looks right.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace vxtest {

constexpr int kSoundRate = 48000;

// The first sound track of a media file as 48 kHz mono 16-bit samples (empty when none). With
// `onTimeline`, sample i is what sounds at i / kSoundRate seconds of the file's own timestamps (the
// times ffmpeg -copyts gives its pictures), gaps filled with silence: sound and pictures of one
// recording can then be compared by time.
inline std::vector<short> decodeSound(const std::string& file, bool onTimeline = false)
{
    std::vector<short> samples;
    const std::string cmd =
        "timeout 60 ffmpeg -v error" + std::string(onTimeline ? " -copyts" : "") + " -i '" + file +
        "' -map 0:a:0" + (onTimeline ? " -af aresample=async=1:first_pts=0" : "") +
        " -ac 1 -ar 48000 -f s16le - 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return samples;
    short buf[4096];
    size_t n;
    while ((n = fread(buf, sizeof(short), 4096, p)) > 0)
        samples.insert(samples.end(), buf, buf + n);
    pclose(p);
    return samples;
}

struct SoundWindow
{
    double at = 0;    // seconds from the start
    double db = -120; // RMS level, dB of full scale
    double hz = 0;    // pitch from the zero crossings
};

// Level and pitch of every whole window of `seconds` from `from` seconds on.
inline std::vector<SoundWindow> soundWindows(const std::vector<short>& s, double seconds = 0.1,
                                             double from = 0)
{
    std::vector<SoundWindow> out;
    const size_t len = static_cast<size_t>(seconds * kSoundRate);
    for (size_t at = static_cast<size_t>(from * kSoundRate); len && at + len <= s.size();
         at += len) {
        double sum = 0;
        int crossings = 0;
        for (size_t i = at; i < at + len; ++i) {
            sum += double(s[i]) * double(s[i]);
            if (i > at && ((s[i - 1] < 0) != (s[i] < 0)))
                ++crossings;
        }
        SoundWindow w;
        w.at = double(at) / kSoundRate;
        const double rms = std::sqrt(sum / double(len)) / 32768.0;
        w.db = rms > 0 ? 20.0 * std::log10(rms) : -120.0;
        w.hz = crossings / 2.0 / seconds;
        out.push_back(w);
    }
    return out;
}

// The median level of the windows (dB).
inline double medianDb(std::vector<SoundWindow> w)
{
    if (w.empty())
        return -120;
    std::sort(w.begin(), w.end(), [](const auto& a, const auto& b) { return a.db < b.db; });
    return w[w.size() / 2].db;
}

// How many windows hold a tone of `hz` (within 3 %) at `db` (within `tolerance` dB).
inline size_t windowsWithTone(const std::vector<SoundWindow>& w, double hz, double db,
                              double tolerance)
{
    return static_cast<size_t>(std::count_if(w.begin(), w.end(), [&](const SoundWindow& x) {
        return std::fabs(x.hz - hz) <= hz * 0.03 && std::fabs(x.db - db) <= tolerance;
    }));
}

// The level (dB of full scale, as the RMS of a sine) of the `hz` component of every whole window
// of `seconds` from `from` seconds on: one tone measured while others sound (Goertzel).
inline std::vector<SoundWindow> toneWindows(const std::vector<short>& s, double hz,
                                            double seconds = 0.1, double from = 0)
{
    std::vector<SoundWindow> out;
    const size_t len = static_cast<size_t>(seconds * kSoundRate);
    const double coefficient = 2.0 * std::cos(2.0 * M_PI * hz / kSoundRate);
    for (size_t at = static_cast<size_t>(from * kSoundRate); len && at + len <= s.size();
         at += len) {
        double s1 = 0, s2 = 0;
        for (size_t i = at; i < at + len; ++i) {
            const double s0 = s[i] / 32768.0 + coefficient * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
        const double amplitude = 2.0 * std::sqrt(std::max(power, 0.0)) / double(len);
        SoundWindow w;
        w.at = double(at) / kSoundRate;
        w.hz = hz;
        w.db = amplitude > 0 ? 20.0 * std::log10(amplitude / std::sqrt(2.0)) : -120.0;
        out.push_back(w);
    }
    return out;
}

// A line per window, for the failure message.
inline std::string describe(const std::vector<SoundWindow>& w)
{
    std::string out;
    char line[64];
    for (const auto& x : w) {
        snprintf(line, sizeof line, "%.1fs %.1fdB %.0fHz\n", x.at, x.db, x.hz);
        out += line;
    }
    return out;
}

} // namespace vxtest
