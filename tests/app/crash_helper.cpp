// Test-only program: installs the crash handler and then faults on purpose, so the tests can
// look at the dump it leaves. Usage: crash_helper <crashDir/> <version> <mode> [notice]
// mode: segv, abort, segv-late (faults 2 s after installing the handler) or segv-at:<t> (faults
// as soon as the clock reaches t, seconds since the epoch).
#include "crash_handler.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/resource.h>
#include <unistd.h>

int main(int argc, char* argv[])
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: crash_helper dir version segv|abort [notice]\n");
        return 2;
    }
    // No core files from these deliberate crashes.
    const struct rlimit none
    {
        0, 0
    };
    setrlimit(RLIMIT_CORE, &none);

    vxplatform::installCrashHandler();
    vxplatform::setCrashDumpInfo(argv[1], argv[2]);
    if (argc > 4)
        vxplatform::setCrashNoticeProgram(argv[4]);

    if (std::strcmp(argv[3], "abort") == 0)
        std::abort();
    if (std::strcmp(argv[3], "segv-late") == 0)
        ::sleep(2);
    if (std::strncmp(argv[3], "segv-at:", 8) == 0) {
        const time_t at = static_cast<time_t>(std::atoll(argv[3] + 8));
        while (std::time(nullptr) < at) {
        }
    }
    // A store to an unmapped low address: a real page fault, not a raised signal.
    volatile unsigned long where = 16;
    *reinterpret_cast<volatile int*>(where) = 1;
    return 0;
}
