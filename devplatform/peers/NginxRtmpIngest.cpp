#include "NginxRtmpIngest.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace vxpeers {

namespace {

bool bindable(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

} // namespace

// Ports picked here stay this process's until it ends, also while its server is down between a
// stop and a restart: a lock on a file named after the port, in a folder of this user's, which
// every process's pick respects. Two test programs picking at random otherwise met on one port
// (the second's server took it while the first's was away), and each then talked to the other's.
// Without the folder a port is only checked, as before.
bool reserveTcpPort(int port)
{
    const std::string dir = "/tmp/vxpeers-ports-" + std::to_string(geteuid());
    mkdir(dir.c_str(), 0700);
    struct stat st = {};
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & 0077) != 0)
        return true;
    const std::string file = dir + "/" + std::to_string(port);
    const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return true;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return false; // held already, by this process or another
    }
    // Left open, so locked, for the rest of the process (a few ports a process at most). A port
    // this process holds is refused to it too: the lock belongs to this open file only.
    return true;
}

int freeTcpPort()
{
    // Below the kernel's range for ephemeral ports: no outgoing connection or port-0 bind of
    // another program takes it while the caller's server is down between a stop and a restart.
    int low = 32768, high = 60999;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
    if (low > 12000) {
        std::random_device seed;
        std::uniform_int_distribution<int> pick(10000, low - 1);
        for (int i = 0; i < 100; ++i) {
            const int port = pick(seed);
            if (bindable(port) && reserveTcpPort(port))
                return port;
        }
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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

bool canConnectTcp(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

RtmpIngest::RtmpIngest(std::string folder, int port, bool record)
    : mFolder(std::filesystem::absolute(folder).string()), mPort(port > 0 ? port : freeTcpPort()),
      mRecord(record)
{
    std::error_code ec;
    std::filesystem::create_directories(mFolder, ec);
    if (mRecord) {
        const std::string rec = file("rec");
        mkdir(rec.c_str(), 0777);
        chmod(rec.c_str(), 0777); // nginx's worker may run as another user
    }
    chmod(mFolder.c_str(), 0755);
    writeConfig();
}

RtmpIngest::~RtmpIngest()
{
    stop();
}

std::string RtmpIngest::file(const std::string& name) const
{
    return (std::filesystem::path(mFolder) / name).string();
}

void RtmpIngest::writeConfig() const
{
    std::string recording = mRecord
                                ? "record all; record_path " + file("rec") + "; record_unique off; "
                                : "record off; ";
    std::string conf = "load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;\n"
                       "daemon off;\nmaster_process on;\nworker_processes 1;\n" +
                       std::string(geteuid() == 0 ? "user root;\n" : "") + "pid " +
                       file("nginx.pid") + ";\nerror_log " + file("error.log") +
                       " info;\nevents { worker_connections 64; }\n"
                       "rtmp { server { listen 127.0.0.1:" +
                       std::to_string(mPort) + "; application live { live on; " + recording +
                       "} } }\n";
    std::ofstream(file("nginx.conf")) << conf;
}

std::string RtmpIngest::appUrl() const
{
    return "rtmp://127.0.0.1:" + std::to_string(mPort) + "/live";
}

std::string RtmpIngest::url(const std::string& key) const
{
    return appUrl() + "/" + key;
}

std::string RtmpIngest::recording(const std::string& key) const
{
    return file("rec/" + key + ".flv");
}

std::string RtmpIngest::errorLog() const
{
    std::ifstream in(file("error.log"));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool RtmpIngest::start()
{
    if (mPid > 0)
        return true;
    const std::string conf = file("nginx.conf"), prefix = mFolder + "/", err = file("error.log");
    mPid = fork();
    if (mPid == 0) {
        // The ingest never outlives its owner, even one that crashed.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        execlp("nginx", "nginx", "-c", conf.c_str(), "-p", prefix.c_str(), "-e", err.c_str(),
               (char*)nullptr);
        _exit(127);
    }
    if (mPid < 0)
        return false;
    // A clock's bound, not a count of tries: a busy machine may take seconds to start nginx.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (canConnectTcp(mPort))
            return true;
        if (waitpid(mPid, nullptr, WNOHANG) == mPid) {
            mPid = -1; // nginx gave up (see errorLog())
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

void RtmpIngest::stop()
{
    if (mPid <= 0)
        return;
    kill(mPid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        if (waitpid(mPid, nullptr, WNOHANG) == mPid) {
            mPid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(mPid, SIGKILL);
    waitpid(mPid, nullptr, 0);
    mPid = -1;
}

} // namespace vxpeers
