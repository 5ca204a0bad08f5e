// vxmedia started in a temp working folder, with the bridge's log going to a file there.
#pragma once

#include <gtest/gtest.h>
#include "MediaFixture.h"

#include "BleLog.h"
#include "PathManager.h"

#include <QString>

#include <unistd.h>

namespace vxtest {

class BridgeFixture : public ::testing::Test
{
protected:
    MediaEnv media;
    std::string configDir;

    void SetUp() override
    {
        // PathManager fixes its folders from the working folder on first use: one process per test.
        ASSERT_EQ(chdir(media.dir.str().c_str()), 0);
        configDir = PathManager::getPluginConfigDir();
        gLogger->setLogDir(QString::fromStdString(media.dir.str("logs")));
        gLogger->setFileOutput(true);
        ASSERT_EQ(media.init(), 1);
    }
    void TearDown() override { gLogger->setFileOutput(false); }

    std::string log() const { return readFile(gLogger->getLogFilePath().toStdString()); }
    bool logged(const std::string& text) const { return log().find(text) != std::string::npos; }

    void writeBasic(const std::string& text) { writeFile(configDir + "basic.json", text); }
    void writeUser(const std::string& text) { writeFile(configDir + "usercfg.json", text); }
};

} // namespace vxtest
