// What a picture shows: frames of a recording decoded by ffmpeg, colours compared within a
// tolerance, and PNG snapshots for a person to look at (X window grabs: WindowGrab.h).
#pragma once

#include <vxmedia.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace vxtest {

struct Rgb
{
    int r = 0, g = 0, b = 0;
};

inline std::string describe(const Rgb& c)
{
    char buf[48];
    snprintf(buf, sizeof buf, "(%d, %d, %d)", c.r, c.g, c.b);
    return buf;
}

inline bool near(const Rgb& a, const Rgb& b, int tolerance)
{
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
           std::abs(a.b - b.b) <= tolerance;
}

// A packed RGB picture (3 bytes a pixel, rows top to bottom).
struct RgbImage
{
    int width = 0, height = 0;
    int index = 0; // the frame's number in its recording
    std::vector<uint8_t> data;

    Rgb at(int x, int y) const
    {
        const uint8_t* p = &data[(static_cast<size_t>(y) * width + x) * 3];
        return {p[0], p[1], p[2]};
    }

    // Writes a PNG through ffmpeg (for a person to look at); false when that fails.
    bool savePng(const std::string& path) const
    {
        std::string cmd = "timeout 30 ffmpeg -v error -y -f rawvideo -pix_fmt rgb24 -s " +
                          std::to_string(width) + "x" + std::to_string(height) + " -i - '" + path +
                          "'";
        FILE* p = popen(cmd.c_str(), "w");
        if (!p)
            return false;
        fwrite(data.data(), 1, data.size(), p);
        return pclose(p) == 0;
    }
};

namespace detail {

// Reads the rgb24 frames an ffmpeg command writes to its standard output, numbering them
// 0, every, 2 * every, ...; one frame in memory at a time.
template <typename Take>
int readFrames(const std::string& cmd, int width, int height, int every, Take take)
{
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return 0;
    const size_t size = static_cast<size_t>(width) * height * 3;
    RgbImage img;
    img.width = width;
    img.height = height;
    img.data.resize(size);
    int count = 0;
    for (int n = 0;; n += every) {
        img.index = n;
        if (fread(img.data.data(), 1, size, p) != size)
            break;
        ++count;
        if (!take(static_cast<const RgbImage&>(img)))
            break;
    }
    pclose(p);
    return count;
}

// BT.709 with limited range, as the stream is; ffmpeg is told so rather than left to guess.
constexpr const char* kToRgb = "scale=in_color_matrix=bt709:in_range=tv:out_range=pc,format=rgb24";

} // namespace detail

// Hands every `every`-th video frame of a recording (at most `most` of them), as full-range RGB,
// to `take` until it returns false; one frame in memory at a time, so a long recording costs no
// more than a short one. Returns how many frames were handed over.
template <typename Take>
int forEachFrame(const std::string& file, int width, int height, int every, int most, Take take)
{
    const std::string cmd = "timeout 60 ffmpeg -v error -i '" + file +
                            "' -an -vf \"select=not(mod(n\\," + std::to_string(every) + "))," +
                            detail::kToRgb + "\" -vsync passthrough -frames:v " +
                            std::to_string(most) + " -f rawvideo pipe:1";
    return detail::readFrames(cmd, width, height, every, take);
}

// Hands the key frames of a recording to `take` until it returns false (their index counts key
// frames, not frames). Only they are decoded: a test that reads a growing recording again and
// again to see when something arrives costs the machine a sixtieth of reading every frame.
template <typename Take>
int forEachKeyFrame(const std::string& file, int width, int height, Take take)
{
    const std::string cmd = "timeout 60 ffmpeg -v error -skip_frame nokey -i '" + file +
                            "' -an -vf \"" + detail::kToRgb +
                            "\" -vsync passthrough -f rawvideo pipe:1";
    return detail::readFrames(cmd, width, height, 1, take);
}

// Every `every`-th video frame of a recording (at most `most` of them), as full-range RGB.
inline std::vector<RgbImage> decodeFrames(const std::string& file, int width, int height,
                                          int every = 1, int most = 1000)
{
    std::vector<RgbImage> frames;
    forEachFrame(file, width, height, every, most, [&](const RgbImage& img) {
        frames.push_back(img);
        return true;
    });
    return frames;
}

// A colour source's "color" setting (0xAABBGGRR) for an opaque colour.
inline long long obsColor(const Rgb& c)
{
    return 0xff000000LL | (static_cast<long long>(c.b) << 16) | (c.g << 8) | c.r;
}

// A scene of known colours at known places on a width x height canvas: a backdrop filling it, a
// box in the lower left, and the watermark (scaled to keep its circle wide enough to sample) in
// the upper right. Places are in canvas pixels.
struct KnownScene
{
    struct Probe
    {
        const char* what;
        int x, y;
        Rgb colour;
    };
    static constexpr Rgb kBackdrop{40, 170, 90};
    static constexpr Rgb kBox{230, 60, 30};
    static constexpr Rgb kWatermarkCircle{255, 77, 106}; // #ff4d6a in watermark.svg

    int width, height;
    std::vector<Probe> probes;

    KnownScene(int w, int h) : width(w), height(h)
    {
        const int boxX = w / 8, boxY = h / 2, boxW = w / 4, boxH = h / 3;
        const int wmX = w * 3 / 5, wmY = h / 18, wmW = w * 5 / 16, wmH = w / 8;
        probes = {{"backdrop", w * 3 / 4, h * 3 / 4, kBackdrop},
                  {"box", boxX + boxW / 2, boxY + boxH / 2, kBox},
                  // The circle's left part, clear of the triangle in it (svg: circle at 17,20
                  // r 8 in 100 x 40, triangle from x 14.5).
                  {"watermark circle", wmX + wmW * 23 / 200, wmY + wmH / 2, kWatermarkCircle}};
        boxPlace = {boxX, boxY, boxW, boxH};
        watermarkPlace = {wmX, wmY, wmW, wmH};
    }

    // Creates the three sources; true when vxmedia took them all.
    bool create() const
    {
        bool ok = colour("backdrop", kBackdrop, width, height, 0, 0);
        ok = colour("box", kBox, boxPlace[2], boxPlace[3], boxPlace[0], boxPlace[1]) && ok;
        ok = core_create_new_source("watermark", "watermark", 1) == 0 && ok;
        core_set_source_size("watermark", watermarkPlace[2], watermarkPlace[3]);
        return core_set_source_pos("watermark", watermarkPlace[0], watermarkPlace[1]) && ok;
    }

    // The probes that do not show their colour in a picture of the canvas scaled by `scale` and
    // placed at (dx, dy), described for a failure message; empty when all do.
    std::string mismatches(const RgbImage& img, double scale, int tolerance, int dx = 0,
                           int dy = 0) const
    {
        std::string out;
        for (const auto& p : probes) {
            int x = dx + static_cast<int>(p.x * scale), y = dy + static_cast<int>(p.y * scale);
            if (x >= img.width || y >= img.height) {
                out += std::string(p.what) + " outside the picture; ";
                continue;
            }
            Rgb got = img.at(x, y);
            if (!near(got, p.colour, tolerance))
                out += std::string(p.what) + " at " + std::to_string(x) + "," + std::to_string(y) +
                       " is " + describe(got) + ", not " + describe(p.colour) + "; ";
        }
        return out;
    }

private:
    std::array<int, 4> boxPlace;       // x, y, width, height
    std::array<int, 4> watermarkPlace; // x, y, width, height

    static bool colour(const char* name, const Rgb& c, int w, int h, int x, int y)
    {
        if (core_create_new_source("color_source", name, 1) != 0)
            return false;
        std::string s = "{\"width\":" + std::to_string(w) + ",\"height\":" + std::to_string(h) +
                        ",\"color\":" + std::to_string(obsColor(c)) + "}";
        return core_set_source_settings(name, s.c_str(), "") && core_set_source_pos(name, x, y);
    }
};

} // namespace vxtest
