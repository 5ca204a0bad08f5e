// vxmedia started over a small scene, with a local RTMP ingest to stream to; on a failure both
// logs are printed.
#pragma once

#include "MediaFixture.h"
#include "RtmpIngest.h"

#include <gtest/gtest.h>

#include <iostream>

namespace vxtest {

class StreamFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A small picture keeps the encoder light when the tests run side by side.
        writeFile(media.config + "/basic.json", basicJson(640, 360, 30, 900));
        ASSERT_EQ(media.init(), 1);
    }
    void TearDown() override
    {
        core_stop_stream();
        if (HasFailure())
            std::cerr << readFile(media.log) << ingest.errorLog();
    }

    MediaEnv media;
    RtmpIngest ingest;
};

} // namespace vxtest
