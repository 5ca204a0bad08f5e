// Temp folders and files for programs that start vxmedia (tests and benchmarks).
#pragma once

#include <vxmedia.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace vxtest {

inline std::string env(const char* name)
{
    const char* v = std::getenv(name);
    return v ? v : "";
}

// A temp folder removed with the object.
struct TempDir
{
    std::filesystem::path path;
    TempDir()
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vxmedia-XXXXXX").string();
        path = mkdtemp(tmpl.data());
    }
    ~TempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string str(const std::string& sub = "") const { return (path / sub).string(); }
};

inline void writeFile(const std::string& path, const std::string& text)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
}

inline std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::string withoutDebugLines(const std::string& text)
{
    std::string out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.find(" [debug] ") == std::string::npos)
            out += line + "\n";
    return out;
}

inline std::string basicJson(int w, int h, int fps, int kbps)
{
    return "{\"obs_normal\":{\"Video\":{\"resolution\":{\"list\":[{\"w\":" + std::to_string(w) +
           ",\"h\":" + std::to_string(h) + "}],\"select\":0},\"fps\":{\"list\":[\"" +
           std::to_string(fps) + "\"],\"select\":0},\"VBitrate\":{\"list\":[" +
           std::to_string(kbps) + "],\"select\":0}}},\"StreamEncoder\":\"obs_x264\"}";
}

// Where a source stands in the scene, in output pixels.
struct SourceRegion
{
    float x = 0, y = 0, w = 0, h = 0;
};

inline SourceRegion region(const char* name)
{
    SourceRegion r;
    core_get_source_region(name, &r.x, &r.y, &r.w, &r.h);
    return r;
}

// libobs's log of the newest MediaEnv (for a watchdog to show where a stuck test was).
inline std::string& currentMediaLog()
{
    static std::string path;
    return path;
}

// Configuration, plug-in and log folders of one test; core_init against them.
struct MediaEnv
{
    TempDir dir;
    std::string config = dir.str("plugin_config");
    std::string plugins = dir.str("plugins");
    std::string log = dir.str("logs/obslog.log");

    MediaEnv()
    {
        std::filesystem::create_directories(config);
        std::filesystem::create_directories(plugins);
        setenv("XDG_CONFIG_HOME", dir.str("xdg").c_str(), 1);
        setenv("HOME", dir.str("home").c_str(), 1);
        currentMediaLog() = log;
        // The microphone never reaches the machine's own sound server: a test that wants sound
        // starts a private one first (PrivatePulse.h), otherwise there is none.
        setenv("PULSE_SERVER", ("unix:" + dir.str("no-sound-server")).c_str(), 0);
    }
    char init(void* wnd = nullptr)
    {
        std::string data = env("VX_RUN_DIR") + "/data/plugins/%module%";
        char ok = core_init(wnd, plugins.c_str(), data.c_str(), config.c_str(), config.c_str(),
                            log.c_str(), dir.str("crashes").c_str(), nullptr);
        if (!ok) // the reason is in libobs's log, which the test's folder takes with it
            std::fprintf(stderr,
                         "vxmedia did not start (DISPLAY=%s); its log without debug lines:\n%s",
                         env("DISPLAY").c_str(), withoutDebugLines(readFile(log)).c_str());
        return ok;
    }
};

} // namespace vxtest
