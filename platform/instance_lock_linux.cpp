#include "instance_lock.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

namespace vxplatform {

std::string instanceLockPath(const std::string& name)
{
    std::string dir;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime)
        dir = runtime;
    else if (const char* tmp = std::getenv("TMPDIR"); tmp && *tmp)
        dir = tmp;
    else
        dir = "/tmp";
    if (dir.back() != '/')
        dir += '/';
    return dir + name + "." + std::to_string(::getuid()) + ".lock";
}

namespace {

int flockRetrying(int fd, int op)
{
    int rc;
    do {
        rc = ::flock(fd, op);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

} // namespace

int openInstanceLock(const std::string& name, bool* alreadyRunning)
{
    *alreadyRunning = false;
    // O_NOFOLLOW: in a shared temp folder nobody may redirect us through a planted link.
    int fd =
        ::open(instanceLockPath(name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return -1;
    // Exclusive succeeds only when no instance holds the lock: we are the first.
    if (flockRetrying(fd, LOCK_EX | LOCK_NB) == 0) {
        flockRetrying(fd, LOCK_SH);
        return fd;
    }
    *alreadyRunning = true;
    // Join the holders so the lock outlives the first instance while we run. Another starter
    // may hold it exclusively for a moment while it checks; wait a bounded time for that.
    for (int i = 0; i < 100; ++i) {
        if (flockRetrying(fd, LOCK_SH | LOCK_NB) == 0)
            break;
        const timespec pause{0, 10 * 1000 * 1000};
        ::nanosleep(&pause, nullptr);
    }
    return fd;
}

void closeInstanceLock(int fd)
{
    if (fd >= 0)
        ::close(fd);
}

} // namespace vxplatform
