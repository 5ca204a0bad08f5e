// A private PulseAudio daemon for one test: a null sink and a null source, its socket and
// runtime folder in a temporary directory, stopped with the object. The process's PULSE_SERVER
// points at it, so libobs's PulseAudio capture lists its devices and nothing else.
#pragma once

#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace vxtest {

// Starts the daemon as a child process in the constructor, waits until its socket answers, and
// ends it in the destructor. The PULSE_ variables are set for the whole process, so the object
// must exist before anything here connects to PulseAudio. Check isReady before use; logText gives
// the daemon's own output when it is false.
class PrivatePulse
{
public:
    static constexpr const char* kSourceName = "vx_test_mic";
    static constexpr const char* kSourceDescription = "VX Test Microphone";
    static constexpr const char* kSinkName = "vx_test_speaker";

    PrivatePulse()
    {
        // Without a folder nothing is started: pid stays -1 and ready stays false.
        if (!dir.isValid())
            return;
        const std::string root = dir.path().toStdString();
        socketPath = root + "/native";
        QDir(dir.path()).mkpath(QStringLiteral("runtime"));
        QDir(dir.path()).mkpath(QStringLiteral("state"));
        // Set before the fork, so the daemon inherits the same folders that the clients in this
        // process use.
        setenv("PULSE_SERVER", ("unix:" + socketPath).c_str(), 1);
        setenv("PULSE_RUNTIME_PATH", (root + "/runtime").c_str(), 1);
        setenv("PULSE_STATE_PATH", (root + "/state").c_str(), 1);
        setenv("PULSE_COOKIE", (root + "/cookie").c_str(), 1);

        // -n skips the default startup script, so just the modules loaded here exist.
        // --daemonize=no keeps the daemon under the forked pid, which waitpid and kill rely on,
        // and the idle time of -1 keeps it running without clients.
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
            std::string("--load=module-null-source source_name=") + kSourceName +
                " description=\"" + kSourceDescription + "\"",
        };
        const pid_t parent = getpid();
        pid = fork();
        if (pid == 0) {
            // A test killed on a timeout never runs the destructor: the daemon goes with it.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            // If the parent ended before prctl took effect, no death signal would come; the
            // changed parent pid reveals that case.
            if (getppid() != parent)
                _exit(127);
            std::vector<char*> argv;
            for (auto& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            // Reached when execvp fails. _exit leaves without running the exit handlers copied
            // from the test process.
            _exit(127);
        }
        // Ready once its socket accepts a connection; bounded.
        for (int i = 0; i < 200 && pid > 0 && !accepting(); ++i) {
            int status = 0;
            // An early end is reaped here, and pid becomes -1 so that the destructor never signals
            // a number the system may have reused.
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                break;
            }
            // 200 rounds of 25 ms bound the wait to about 5 seconds.
            const timespec pause{0, 25 * 1000 * 1000};
            nanosleep(&pause, nullptr);
        }
        ready = pid > 0 && accepting();
    }

    ~PrivatePulse()
    {
        if (pid <= 0)
            return;
        kill(pid, SIGTERM);
        // 200 rounds of 10 ms give the daemon about 2 seconds to leave on SIGTERM before SIGKILL.
        for (int i = 0; i < 200; ++i) {
            if (waitpid(pid, nullptr, WNOHANG) == pid)
                return;
            const timespec pause{0, 10 * 1000 * 1000};
            nanosleep(&pause, nullptr);
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }

    // A copy would stop and reap the same child twice.
    PrivatePulse(const PrivatePulse&) = delete;
    PrivatePulse& operator=(const PrivatePulse&) = delete;

    bool isReady() const { return ready; }
    QString logText() const
    {
        QFile f(dir.filePath(QStringLiteral("pulse.log")));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

private:
    bool accepting() const
    {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // sun_path is a fixed array; snprintf stays within it and terminates the text.
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        close(fd);
        return ok;
    }

    // Removed after the destructor body, thus after the daemon has ended.
    QTemporaryDir dir;
    std::string socketPath;
    pid_t pid = -1;
    bool ready = false;
};

} // namespace vxtest
