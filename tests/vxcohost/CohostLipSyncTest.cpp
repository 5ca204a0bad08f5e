// The co-host's voice and picture reach the host's broadcast together: the partner's picture
// flashes as a beep starts at its microphone, and in the host's broadcast (and in its recording
// at the ingest) the beep starts as the flash shows, within a lip-sync window (LipSync.h).
#include <gtest/gtest.h>

#include <cstdio>

#include "JanusTestEnvironment.h"
#include "LipSync.h"

namespace {

// Sound against picture: the benchmark's goal is -40 to +60 ms; a test on a busy machine allows
// more. The pictures shown as soon as they were decoded put the sound 200 ms behind.
constexpr double kEarliestMs = -80;
constexpr double kLatestMs = 100;

TEST(CohostLipSync, ThePartnersVoiceAndPictureReachTheBroadcastTogether)
{
    ASSERT_TRUE(JanusTestEnvironment::get().ready()) << JanusTestEnvironment::get().why();
    const vxtest::LipSync::Result result =
        vxtest::LipSync::run(JanusTestEnvironment::get().url(), 20);
    ASSERT_TRUE(result.failed.empty()) << result.failed;
    printf("figures:\n%s\n", result.describe().c_str());
    // Ten flashes and beeps; a few may fall where the connection was still settling.
    EXPECT_GE(result.broadcastSync.values.size(), 6u) << result.describe();
    EXPECT_GE(result.recordingSync.values.size(), 6u) << result.describe();
    EXPECT_LT(result.soundDelay.median(), 1000) << result.describe();
    for (const auto* sync : {&result.broadcastSync, &result.recordingSync}) {
        EXPECT_GE(sync->median(), kEarliestMs) << result.describe();
        EXPECT_LE(sync->median(), kLatestMs) << result.describe();
    }
}

} // namespace
