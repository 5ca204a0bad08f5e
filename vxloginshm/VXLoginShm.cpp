#include "VXLoginShm.h"

#include "HandoffBlock.h"
#include "HandoffLog.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

static_assert(sizeof(bool) == 1, "exported bool results are one byte");
static_assert(sizeof(char16_t) == 2, "texts are UTF-16");

namespace {

using namespace handoffblock;

// What this process holds from one call to the next. One request is in flight at a time, written
// by one process and then read by the other, so there is no lock.
struct Held
{
    int fd = -1;
    unsigned char* view = nullptr;
    bool ownsName = false; // this process's WriteRequest created or took over the block
};
Held gHeld;

// "/VXShow-VXGateRequestShm.<uid>", plus ".<suffix>" when VXLOGINSHM_NAME_SUFFIX is set, so that
// test runs in parallel each get a block of their own. Read once, at first use.
const char* blockName()
{
    static char name[128];
    static std::once_flag once;
    std::call_once(once, [] {
        int n = std::snprintf(name, sizeof(name), "/VXShow-VXGateRequestShm.%lu",
                              static_cast<unsigned long>(::geteuid()));
        const char* suffix = std::getenv("VXLOGINSHM_NAME_SUFFIX");
        if (!suffix || !*suffix || std::strlen(suffix) > 64)
            return;
        for (const char* c = suffix; *c; ++c) {
            bool ok = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') ||
                      (*c >= '0' && *c <= '9') || *c == '_' || *c == '-';
            if (!ok)
                return;
        }
        std::snprintf(name + n, sizeof(name) - n, ".%s", suffix);
    });
    return name;
}

void releaseHeld()
{
    if (gHeld.view) {
        ::munmap(gHeld.view, kSize);
        gHeld.view = nullptr;
    }
    if (gHeld.fd >= 0) {
        ::close(gHeld.fd);
        gHeld.fd = -1;
    }
}

// Only a block this user made private to itself carries a sign-in; anything else could be read or
// forged by another user. Sets errno on refusal.
bool isOwnPrivateBlock(const struct stat& st)
{
    if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0 || !S_ISREG(st.st_mode)) {
        errno = EACCES;
        return false;
    }
    return true;
}

bool checkOpened(int fd)
{
    struct stat st
    {
    };
    if (::fstat(fd, &st) != 0 || !isOwnPrivateBlock(st))
        return false;
    if (st.st_size != static_cast<off_t>(kSize)) {
        errno = EINVAL;
        return false;
    }
    return true;
}

void logOpenFailed(int err)
{
    handofflog::writeError("OpenShm", err, 47, "createFileMapping error");
}

void logMapFailed()
{
    handofflog::writeError("OpenShm", 0, 64, "mem is null");
}

unsigned char* mapBlock(int fd)
{
    void* p = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return p == MAP_FAILED ? nullptr : static_cast<unsigned char*>(p);
}

// Maps the block open on fd and holds both; when it cannot be mapped, logs that and closes fd.
bool holdMapped(int fd)
{
    unsigned char* view = mapBlock(fd);
    if (!view) {
        logMapFailed();
        ::close(fd);
        return false;
    }
    gHeld.fd = fd;
    gHeld.view = view;
    return true;
}

// Uses what this process holds, or opens and maps the existing block.
bool openStep()
{
    if (gHeld.fd >= 0 && gHeld.view)
        return true;
    releaseHeld();
    int fd = ::shm_open(blockName(), O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0 || !checkOpened(fd)) {
        int err = errno;
        if (fd >= 0)
            ::close(fd);
        logOpenFailed(err);
        return false;
    }
    return holdMapped(fd);
}

std::size_t unitsUpTo(const char16_t* s, std::size_t limit)
{
    std::size_t n = 0;
    while (n < limit && s[n] != 0)
        ++n;
    return n;
}

std::size_t units(const char16_t* s)
{
    std::size_t n = 0;
    while (s[n] != 0)
        ++n;
    return n;
}

std::int32_t clampedLength(std::size_t bytes)
{
    return bytes > static_cast<std::size_t>(INT32_MAX) ? INT32_MAX
                                                       : static_cast<std::int32_t>(bytes);
}

void storeLength(unsigned char* at, std::int32_t value)
{
    std::uint32_t v = static_cast<std::uint32_t>(value);
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<unsigned char>(v >> (8 * i));
}

std::int32_t loadLength(const unsigned char* at)
{
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v |= static_cast<std::uint32_t>(at[i]) << (8 * i);
    return static_cast<std::int32_t>(v);
}

// The stored length is taken as it stands for the answer, but never trusted for the copy: a
// negative length copies nothing and no copy leaves the area.
bool getStored(std::size_t lengthOffset, std::size_t dataOffset, char16_t* out, int* capacityBytes)
{
    if (!out || !capacityBytes)
        return false;
    if (!openStep())
        return false;
    const std::int32_t stored = loadLength(gHeld.view + lengthOffset);
    const int capacity = *capacityBytes;
    *capacityBytes = stored;
    if (stored > capacity)
        return false;
    if (stored > 0)
        std::memcpy(out, gHeld.view + dataOffset,
                    std::min(static_cast<std::size_t>(stored), kAreaBytes));
    return true;
}

} // namespace

extern "C" {

bool WriteRequest(const char16_t* title, const char16_t* url)
{
    if (!title || !url)
        return false;
    releaseHeld();

    bool created = true;
    int fd = ::shm_open(blockName(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) {
        created = false;
        fd = ::shm_open(blockName(), O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0);
    }
    if (fd < 0) {
        logOpenFailed(errno);
        return false;
    }

    // A new block gets exactly 0600 whatever the umask; a block left by an earlier run of this
    // user is taken over (and sized), anyone else's is refused.
    bool ready;
    if (created) {
        ready = ::fchmod(fd, 0600) == 0 && ::ftruncate(fd, static_cast<off_t>(kSize)) == 0;
    } else {
        struct stat st
        {
        };
        ready = ::fstat(fd, &st) == 0 && isOwnPrivateBlock(st) &&
                (st.st_size == static_cast<off_t>(kSize) ||
                 ::ftruncate(fd, static_cast<off_t>(kSize)) == 0);
    }
    if (!ready) {
        int err = errno;
        ::close(fd);
        if (created)
            ::shm_unlink(blockName());
        logOpenFailed(err);
        return false;
    }
    gHeld.ownsName = true;

    if (!holdMapped(fd))
        return false;
    unsigned char* view = gHeld.view;
    std::memset(view, 0, kSize);
    std::memcpy(view + kTitleOffset, title, 2 * unitsUpTo(title, kTitleBytes / 2));
    std::memcpy(view + kUrlOffset, url, 2 * unitsUpTo(url, kUrlBytes / 2));
    return true;
}

bool ReadRequest(char16_t* title, char16_t* url)
{
    if (!title || !url)
        return false;
    if (!openStep())
        return false;
    std::memcpy(title, gHeld.view + kTitleOffset, kTitleBytes);
    std::memcpy(url, gHeld.view + kUrlOffset, kUrlBytes);
    return true;
}

bool WriteResult(const char16_t* text, const char16_t* cookie)
{
    if (!text || !cookie)
        return false;
    if (!openStep())
        return false;
    unsigned char* view = gHeld.view;

    const std::size_t textUnits = units(text);
    const std::size_t cookieUnits = units(cookie);
    storeLength(view + kTextLengthOffset, clampedLength(2 * textUnits + kTextLengthExtra));
    storeLength(view + kCookieLengthOffset, clampedLength(2 * cookieUnits));

    // The text goes with its terminator, the rest of its stored length zeroed; all within the area.
    const std::size_t textCopy = std::min(2 * textUnits + 2, kAreaBytes);
    const std::size_t textEnd = std::min(2 * textUnits + kTextLengthExtra, kAreaBytes);
    std::memcpy(view + kTextOffset, text, textCopy);
    std::memset(view + kTextOffset + textCopy, 0, textEnd - textCopy);

    std::memcpy(view + kCookieOffset, cookie, std::min(2 * cookieUnits, kAreaBytes));
    return true;
}

bool GetResult(char16_t* out, int* capacityBytes)
{
    return getStored(kTextLengthOffset, kTextOffset, out, capacityBytes);
}

bool GetResult2(char16_t* out, int* capacityBytes)
{
    return getStored(kCookieLengthOffset, kCookieOffset, out, capacityBytes);
}

bool Destroy(void)
{
    releaseHeld();
    if (gHeld.ownsName) {
        ::shm_unlink(blockName());
        gHeld.ownsName = false;
    }
    return true;
}

void SetShmLogDir(const char16_t* dir)
{
    handofflog::setDir(dir);
}

} // extern "C"
