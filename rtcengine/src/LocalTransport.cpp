/*
 * Gives each channel a private folder and each member a datagram socket in it, named after its
 * user id. A member gets the folder first, binds its own path there, and then reaches others by
 * sending to theirs; no connection is kept, so every send names its target. The folder depends
 * only on the user's environment, the app id and the channel, which is how separate processes find
 * each other.
 */
#include "LocalTransport.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace vxrtc {

namespace {

// A folder we may use: ours, a real directory, closed to everyone else.
bool ensurePrivateDir(const std::string& path, std::string* error)
{
    // An existing folder is accepted here and then has to pass the same checks as a new one.
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = "cannot create " + path + ": " + strerror(errno);
        return false;
    }
    struct stat st;
    // lstat does not follow a symbolic link, so a link to a directory fails the S_ISDIR test
    // below.
    if (lstat(path.c_str(), &st) != 0) {
        *error = "cannot inspect " + path + ": " + strerror(errno);
        return false;
    }
    // 077 covers every group and other permission bit: mode 0700 passes, 0750 does not.
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        *error = path + " is not a private folder of this user";
        return false;
    }
    return true;
}

std::string runtimeRoot()
{
    const char* xdg = getenv("XDG_RUNTIME_DIR");
    // Only absolute paths count; an unset, empty or relative value falls through to the next
    // choice. The last one gives "/tmp/vxrtc-1000" for user 1000.
    if (xdg && xdg[0] == '/') {
        return std::string(xdg) + "/vxrtc";
    }
    const char* tmp = getenv("TMPDIR");
    std::string base = (tmp && tmp[0] == '/') ? tmp : "/tmp";
    return base + "/vxrtc-" + std::to_string(geteuid());
}

uint64_t fnv1a(const std::string& text)
{
    uint64_t hash = 1469598103934665603ULL;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 1099511628211ULL;
    }
    return hash;
}

bool fillAddress(const std::string& path, sockaddr_un* addr)
{
    memset(addr, 0, sizeof(*addr));
    addr->sun_family = AF_UNIX;
    // The terminating zero must fit too, so a path as long as sun_path is already refused.
    if (path.size() >= sizeof(addr->sun_path)) {
        return false;
    }
    memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    return true;
}

} // namespace

size_t packedI420Size(int width, int height)
{
    // For 5 x 3 the chroma planes are 3 x 2 each: 15 + 2 * 6 = 27 bytes.
    const size_t cw = (static_cast<size_t>(width) + 1) / 2;
    const size_t ch = (static_cast<size_t>(height) + 1) / 2;
    return static_cast<size_t>(width) * height + 2 * cw * ch;
}

std::string channelFolder(const std::string& appId, const std::string& channel, std::string* error)
{
    std::string root = runtimeRoot();
    // mkdir creates one level only, so the root has to exist before the channel's folder.
    if (!ensurePrivateDir(root, error)) {
        return {};
    }
    // Engines of different app ids never meet, as on the real service.
    char name[17];
    snprintf(name, sizeof(name), "%016llx",
             static_cast<unsigned long long>(fnv1a(appId + "\n" + channel)));
    std::string folder = root + "/" + name;
    if (!ensurePrivateDir(folder, error)) {
        return {};
    }
    return folder;
}

std::string memberPath(const std::string& folder, uint32_t uid)
{
    return folder + "/" + std::to_string(uid) + ".sock";
}

int bindMember(const std::string& path, bool* inUse)
{
    *inUse = false;
    sockaddr_un addr;
    if (!fillAddress(path, &addr)) {
        return -1;
    }
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
        int probe = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (probe < 0) {
            return -1;
        }
        // Connecting a datagram socket sends nothing; it succeeds when a living socket is bound to
        // the path and is refused when only the file is left.
        int rc = connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        // Saved before close(), which may overwrite errno.
        int err = errno;
        close(probe);
        if (rc == 0) {
            *inUse = true;
            return -1;
        }
        // An ordinary file is refused in the same way as a dead socket, so the type is checked
        // before anything is deleted.
        if (err != ECONNREFUSED || !S_ISSOCK(st.st_mode)) {
            return -1;
        }
        unlink(path.c_str()); // left behind by a member that died
    }
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return -1;
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        close(fd);
        return -1;
    }
    // A picture is several fragments in flight; a larger send buffer keeps them moving.
    int sndbuf = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf));
    return fd;
}

int sendTo(int fd, const std::string& path, const void* data, size_t size, bool block)
{
    sockaddr_un addr;
    if (!fillAddress(path, &addr)) {
        return ENAMETOOLONG;
    }
    if (!block) {
        ssize_t n = sendto(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL,
                           reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        return n < 0 ? errno : 0;
    }
    // The socket is non-blocking for the receiving thread; wait for room with a bounded poll.
    for (int attempt = 0; attempt < 20; ++attempt) {
        ssize_t n = sendto(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL,
                           reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        if (n >= 0) {
            return 0;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return errno;
        }
        struct timespec pause = {0, 5 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    return EAGAIN;
}

int64_t monotonicMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

} // namespace vxrtc
