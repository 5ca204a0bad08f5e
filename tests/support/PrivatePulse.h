// A private PulseAudio daemon for one test: a null sink and two microphones that hear known
// tones (delivered in small blocks, as a real microphone's), its socket and runtime folder in a
// temporary directory, stopped with the object. The process's PULSE_SERVER points at it, so
// libobs's PulseAudio capture lists its devices and nothing else; the machine's own sound is
// never touched. A daemon for a child process instead leaves this process's environment alone
// and hands its variables over (environment()). Header only, no Qt (target vxtestpulse).
#pragma once

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace vxtest {

class PrivatePulse
{
public:
    // The default input: a 440 Hz tone.
    static constexpr const char* kSourceName = "vx_test_mic";
    static constexpr const char* kSourceDescription = "VX Test Microphone";
    static constexpr int kSourceHz = 440;
    // A second input with another tone, for switching devices.
    static constexpr const char* kSecondName = "vx_test_mic2";
    static constexpr const char* kSecondDescription = "VX Second Microphone";
    static constexpr int kSecondHz = 1000;
    static constexpr const char* kSinkName = "vx_test_speaker";

    enum class For
    {
        ThisProcess, // PULSE_SERVER and the rest set here
        Child,       // only through environment()
    };

    explicit PrivatePulse(For user = For::ThisProcess)
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vxpulse-XXXXXX").string();
        if (!mkdtemp(tmpl.data()))
            return;
        root = tmpl;
        socketPath = root + "/native";
        std::filesystem::create_directories(root + "/runtime");
        std::filesystem::create_directories(root + "/state");
        variables = {{"PULSE_SERVER", "unix:" + socketPath},
                     {"PULSE_RUNTIME_PATH", root + "/runtime"},
                     {"PULSE_STATE_PATH", root + "/state"},
                     {"PULSE_COOKIE", root + "/cookie"}};
        if (user == For::ThisProcess) {
            for (const auto& variable : variables)
                setenv(variable.first.c_str(), variable.second.c_str(), 1);
        }

        std::vector<std::string> args{
            "pulseaudio",
            "-n",
            "--daemonize=no",
            "--use-pid-file=false",
            "--exit-idle-time=-1",
            "--disallow-module-loading=false",
            "--log-target=file:" + root + "/pulse.log",
            "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socketPath,
            std::string("--load=module-null-sink sink_name=") + kSinkName,
        };
        for (const auto& mic : {toneSource(kSourceName, kSourceDescription, kSourceHz),
                                toneSource(kSecondName, kSecondDescription, kSecondHz)})
            args.insert(args.end(), mic.begin(), mic.end());
        const pid_t parent = getpid();
        pid = fork();
        if (pid == 0) {
            // A test killed on a timeout never runs the destructor: the daemon goes with it.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent)
                _exit(127);
            for (const auto& variable : variables)
                setenv(variable.first.c_str(), variable.second.c_str(), 1);
            std::vector<char*> argv;
            for (auto& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        // Ready once its socket accepts a connection; bounded.
        for (int i = 0; i < 400 && pid > 0 && !accepting(); ++i) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                break;
            }
            const timespec pause{0, 25 * 1000 * 1000};
            nanosleep(&pause, nullptr);
        }
        // The first tone is the default input and the silent sink the default output, whatever
        // order the daemon lists them in.
        ready = pid > 0 && accepting() && pactl("set-default-source " + std::string(kSourceName)) &&
                pactl("set-default-sink " + std::string(kSinkName));
    }

    ~PrivatePulse()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            bool gone = false;
            for (int i = 0; i < 200 && !gone; ++i) {
                gone = waitpid(pid, nullptr, WNOHANG) == pid;
                const timespec pause{0, 10 * 1000 * 1000};
                if (!gone)
                    nanosleep(&pause, nullptr);
            }
            if (!gone) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
        if (!root.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(root, ec);
        }
    }

    PrivatePulse(const PrivatePulse&) = delete;
    PrivatePulse& operator=(const PrivatePulse&) = delete;

    bool isReady() const { return ready; }
    // "NAME=value" lines that point a process at this daemon.
    std::vector<std::string> environment() const
    {
        std::vector<std::string> lines;
        for (const auto& variable : variables)
            lines.push_back(variable.first + "=" + variable.second);
        return lines;
    }
    // The daemon's process (for its CPU time), -1 without one.
    pid_t daemonPid() const { return pid; }
    // The daemon's folder, for files of the test beside it.
    const std::string& folder() const { return root; }
    std::string logText() const
    {
        std::ifstream in(root + "/pulse.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Runs pactl against this daemon (bounded); true when it succeeded.
    bool pactl(const std::string& command) const
    {
        const std::string cmd = envPrefix() + "timeout 10 pactl " + command + " >/dev/null 2>&1";
        return std::system(cmd.c_str()) == 0;
    }

    // The default input becomes a room (a null sink) in which a tone of `hz` plays, heard through
    // its monitor: the co-host engine's GStreamer capture takes a monitor as it is, and a test
    // can make the room quiet or add a voice to it. The failed pactl command, or empty.
    static constexpr const char* kRoomName = "vx_room";
    static constexpr const char* kRoomMonitor = "vx_room.monitor";
    std::string toneRoomMicrophone(int hz) const
    {
        const std::string room(kRoomName);
        for (const std::string& command :
             {"load-module module-null-sink sink_name=" + room,
              "load-module module-sine sink=" + room + " frequency=" + std::to_string(hz),
              "set-default-source " + std::string(kRoomMonitor)})
            if (!pactl(command))
                return command;
        return std::string();
    }

    // Unloads every module `name` whose arguments contain `argument` (pactl unloads by name
    // only all of them). True when at least one was unloaded and every unload succeeded.
    bool unloadModules(const std::string& name, const std::string& argument) const
    {
        FILE* list = popen((envPrefix() + "timeout 10 pactl list short modules").c_str(), "r");
        if (!list)
            return false;
        std::vector<std::string> indexes;
        char line[1024];
        while (fgets(line, sizeof line, list)) {
            // index, name, arguments: separated by tabs
            const std::string text(line);
            const size_t a = text.find('\t'), b = text.find('\t', a + 1);
            if (a != std::string::npos && b != std::string::npos &&
                text.compare(a + 1, b - a - 1, name) == 0 &&
                text.find(argument, b) != std::string::npos)
                indexes.push_back(text.substr(0, a));
        }
        pclose(list);
        bool ok = !indexes.empty();
        for (const auto& index : indexes)
            ok = pactl("unload-module " + index) && ok;
        return ok;
    }

    // `seconds` of one input recorded with parec as 48 kHz mono 16-bit samples: the reference of
    // what the tone sounds like straight from the daemon.
    std::vector<short> record(const char* source, double seconds) const
    {
        const std::string file = root + "/parec.raw";
        // A short latency: with parec's default the daemon may hand over nothing before the
        // timeout.
        const std::string cmd =
            envPrefix() + "timeout " + std::to_string(seconds) + " parec -d " + source +
            " --latency-msec=20 --format=s16le --rate=48000 --channels=1 --raw " + file +
            " >/dev/null 2>&1";
        (void)std::system(cmd.c_str());
        std::ifstream in(file, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
        std::vector<short> samples(bytes.size() / 2);
        std::copy(bytes.begin(), bytes.begin() + static_cast<long>(samples.size() * 2),
                  reinterpret_cast<char*>(samples.data()));
        return samples;
    }

    // "env NAME=value ... " for a shell command that talks to this daemon.
    std::string envPrefix() const
    {
        std::string prefix = "env";
        for (const auto& line : environment())
            prefix += " '" + line + "'";
        return prefix + " ";
    }

private:
    // A microphone that hears a tone as a real one does, in blocks of the latency its reader
    // asks for: a tone plays into a sink of its own, whose monitor a remapping source turns into
    // an input (a monitor is no input to libobs). module-sine-source would be simpler but hands
    // over its sound two seconds at a time (a fixed latency), so a reader late by a little
    // loses sound that a real microphone would have kept.
    static std::vector<std::string> toneSource(const char* name, const char* description, int hz)
    {
        const std::string sink = std::string(name) + "_tone";
        return {"--load=module-null-sink sink_name=" + sink + " rate=48000 channels=1",
                "--load=module-sine sink=" + sink + " frequency=" + std::to_string(hz),
                "--load=module-remap-source master=" + sink + ".monitor source_name=" + name +
                    " source_properties='device.description=\"" + std::string(description) + "\"'"};
    }

    bool accepting() const
    {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        close(fd);
        return ok;
    }

    std::string root;
    std::string socketPath;
    std::vector<std::pair<std::string, std::string>> variables;
    pid_t pid = -1;
    bool ready = false;
};

} // namespace vxtest
