// A local RTMP ingest for tests: nginx with Debian's RTMP module, on 127.0.0.1, with its own
// configuration, pid, logs and record folder in a temp folder. Records every stream as <key>.flv.
#pragma once

#include "MediaFixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace vxtest {

// A port that was free a moment ago (bound to port 0, then released).
inline int freePort()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

inline bool canConnect(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// Output of a shell command (bounded by `timeout` in the command itself).
inline std::string run(const std::string& cmd)
{
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        pclose(p);
    }
    return out;
}

class RtmpIngest
{
public:
    TempDir dir;
    int port = freePort();
    pid_t pid = -1;

    RtmpIngest()
    {
        std::string rec = dir.str("rec");
        mkdir(rec.c_str(), 0777);
        chmod(rec.c_str(), 0777); // nginx's worker may run as another user
        chmod(dir.path.c_str(), 0755);
        std::string conf = "load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;\n"
                           "daemon off;\nmaster_process on;\nworker_processes 1;\n" +
                           std::string(geteuid() == 0 ? "user root;\n" : "") + "pid " +
                           dir.str("nginx.pid") + ";\nerror_log " + dir.str("error.log") +
                           " info;\nevents { worker_connections 64; }\n"
                           "rtmp { server { listen 127.0.0.1:" +
                           std::to_string(port) +
                           "; application live { live on; record all; record_path " + rec +
                           "; record_unique off; } } }\n";
        writeFile(dir.str("nginx.conf"), conf);
    }
    ~RtmpIngest() { stop(); }

    std::string url(const std::string& key) const
    {
        return "rtmp://127.0.0.1:" + std::to_string(port) + "/live/" + key;
    }
    std::string recording(const std::string& key) const { return dir.str("rec/" + key + ".flv"); }

    bool start()
    {
        pid = fork();
        if (pid == 0) {
            std::string conf = dir.str("nginx.conf"), prefix = dir.str(""),
                        err = dir.str("error.log");
            execlp("nginx", "nginx", "-c", conf.c_str(), "-p", prefix.c_str(), "-e", err.c_str(),
                   (char*)nullptr);
            _exit(127);
        }
        for (int i = 0; i < 100; ++i) {
            if (canConnect(port))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // Fast shutdown: open connections are cut, as when the ingest goes away.
    void stop()
    {
        if (pid <= 0)
            return;
        kill(pid, SIGTERM);
        for (int i = 0; i < 100; ++i) {
            if (waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }

    std::string errorLog() const { return readFile(dir.str("error.log")); }
};

} // namespace vxtest
