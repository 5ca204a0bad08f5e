// Test entry for the studio: one QApplication; per-user folders in a temporary home and a
// temporary working folder laid out like the run folder (settings files, pictures, data), set
// before anything reads them. The process ends without exit handlers: libobs's graphics thread
// may still be drawing (see tests/vxmedia).
#include "StudioFixture.h"

#include "BleLog.h"
#include "PathManager.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <unistd.h>

int main(int argc, char* argv[])
{
    static vxtest::TempDir root;
    const std::string home = root.str("home");
    const std::string work = root.str("work");
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(work + "/plugins");
    vxtest::writeFile(work + "/plugin_config/basic.json",
                      vxtest::basicJson(studiotest::kWidth, studiotest::kHeight, 30, 1200));
    const std::string run = vxtest::env("VX_RUN_DIR");
    std::filesystem::create_directory_symlink(run + "/data", work + "/data");
    std::filesystem::create_directory_symlink(run + "/images", work + "/images");
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", home.c_str(), 1);
    if (chdir(work.c_str()) != 0)
        return 2;

    QApplication app(argc, argv);
    gLogger->setLogDir(QString::fromStdString(PathManager::getLogDir()));
    gLogger->setFileOutput(true);
    ::testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    fflush(stdout);
    fflush(stderr);
    _exit(rc);
}
