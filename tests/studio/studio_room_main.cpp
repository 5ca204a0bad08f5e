// Test entry for the studio's room part: the working folder with the co-host plug-in of the run
// folder.
#include "RoomFixture.h"
#include "StudioTestMain.h"

#include "JanusServer.h"

#include <cstdio>
#include <string>

int main(int argc, char* argv[])
{
    if (!studiotest::enterTestRunFolder(roomtest::kWidth, roomtest::kHeight, 1500, true))
        return 2;
#ifdef VX_STUDIO_PRIVATE_NET
    // The co-host's channel server and peers talk over a private network of this process's
    // own; entered while this is still the only thread (a namespace is per thread).
    std::string why;
    if (!vxtest::enterPrivateNetwork(&why))
        fprintf(stderr, "no private network: %s\n", why.c_str());
#endif
    studiotest::runTestsAndExit(argc, argv);
}
