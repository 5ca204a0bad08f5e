// Test-only program: installs the crash handler and then faults on purpose, so the tests can
// look at the dump it leaves. Usage: crash_helper <crashDir/> <version> <segv|abort> [notice]
#include "crash_handler.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/resource.h>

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
    // A store to an unmapped low address: a real page fault, not a raised signal.
    volatile unsigned long where = 16;
    *reinterpret_cast<volatile int*>(where) = 1;
    return 0;
}
