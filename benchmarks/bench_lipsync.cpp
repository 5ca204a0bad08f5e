// Lip sync of the co-host in the host's broadcast, and how long the co-host's sound and picture
// take to get there (tests/vxcohost/LipSync.h says how they are found): a flash of B's picture
// and a beep at B's microphone at the same moment, every 2 s, found in what host A broadcasts
// (libobs's output, on the clock of B's times) and in A's recording at a local ingest. A Janus
// of the run's own serves both in a private network, as in the tests.
// Goal (EBU R37): the sound no more than 40 ms early or 60 ms late against the picture.
//   xvfb-run -a build/benchmarks/bench_lipsync [seconds]     (as root, or with user namespaces)
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "JanusServer.h"
#include "LipSync.h"

int main(int argc, char** argv)
{
    const int seconds = argc > 1 ? std::max(10, atoi(argv[1])) : 40;
    std::string why;
    vxtest::JanusServer janus;
    if (!vxtest::enterPrivateNetwork(&why) || !janus.start(&why)) {
        fprintf(stderr, "bench_lipsync: %s\n", why.c_str());
        return 1;
    }
    setenv("VX_RUN_DIR",
           vxtest::env("VX_RUN_DIR").empty() ? VX_RUN_DIR_DEFAULT
                                             : vxtest::env("VX_RUN_DIR").c_str(),
           1);
    const vxtest::LipSync::Result result = vxtest::LipSync::run(janus.url(), seconds);
    janus.stop();
    if (!result.failed.empty()) {
        fprintf(stderr, "bench_lipsync: %s\n", result.failed.c_str());
        return 1;
    }
    printf("bench_lipsync: %d s, a flash and a beep every %.0f s\n%s\n"
           "goal (EBU R37): lip sync from -40 ms (sound early) to +60 ms (sound late)\n",
           seconds, vxtest::LipSync::kPeriodNs / 1e9, result.describe().c_str());
    fflush(stdout);
    _exit(0); // libobs is left running: the figures are out
}
