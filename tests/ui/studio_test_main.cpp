// Test entry for the studio: the working folder without the co-host plug-in.
#include "StudioFixture.h"
#include "StudioTestMain.h"

int main(int argc, char* argv[])
{
    if (!studiotest::enterTestRunFolder(studiotest::kWidth, studiotest::kHeight, 1200, false))
        return 2;
    studiotest::runTestsAndExit(argc, argv);
}
