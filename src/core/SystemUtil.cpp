#include "SystemUtil.h"

#include <QTime>
#include <QtGlobal>

#include <cstdio>
#include <sys/utsname.h>

namespace {
int cachedVersion = 0;
bool randomSeeded = false;
} // namespace

int packKernelRelease(const char* release)
{
    int major = 0;
    int minor = 0;
    if (release)
        std::sscanf(release, "%d.%d", &major, &minor);
    return (major << 8) | minor;
}

int getWindowsVersion()
{
    if (cachedVersion == 0) {
        struct utsname info = {};
        if (uname(&info) == 0) {
            cachedVersion = packKernelRelease(info.release);
        }
    }
    return cachedVersion;
}

// Qt's per-thread generator, seeded once per run (qsrand/qrand are deprecated in Qt 5.15).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
int getRandom(int low, int high)
{
    if (!randomSeeded) {
        qsrand(static_cast<uint>(QTime(0, 0, 0, 0).secsTo(QTime::currentTime())));
        randomSeeded = true;
    }
    if (high <= low) {
        return low;
    }
    // Callers rely on the 15-bit range 0 to 32767; glibc's generator is wider.
    const int r = qrand() & 0x7FFF;
    return static_cast<int>(low + r % (static_cast<long long>(high) - low));
}
#pragma GCC diagnostic pop
