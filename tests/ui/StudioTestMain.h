// Test entry of the programs that run the studio over the real vxmedia (here and in
// tests/studio): per-user folders and a working folder laid out like the run folder, set before
// anything reads them, then one QApplication for the tests.
#pragma once

#include "MediaFixture.h"

#include "BleLog.h"
#include "PathManager.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace studiotest {

// A temporary home (HOME, XDG_CONFIG_HOME, XDG_RUNTIME_DIR) and a temporary working folder,
// entered: the scene's settings file for width x height at kbps, the run folder's data and
// pictures, and its plug-ins when withPlugins (the co-host plug-in), else an empty plug-in folder.
// False when the working folder cannot be entered.
inline bool enterTestRunFolder(int width, int height, int kbps, bool withPlugins)
{
    static vxtest::TempDir root;
    const std::string home = root.str("home");
    const std::string work = root.str("work");
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(work);
    vxtest::writeFile(work + "/plugin_config/basic.json",
                      vxtest::basicJson(width, height, 30, kbps));
    const std::string run = vxtest::env("VX_RUN_DIR");
    for (const char* sub : {"data", "images"})
        std::filesystem::create_directory_symlink(run + "/" + sub, work + "/" + sub);
    if (withPlugins)
        std::filesystem::create_directory_symlink(run + "/plugins", work + "/plugins");
    else
        std::filesystem::create_directories(work + "/plugins");
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", home.c_str(), 1);
    // The studio's microphone never reaches the machine's own sound server: a test that wants
    // sound starts a private one first (PrivatePulse.h), otherwise there is none.
    setenv("PULSE_SERVER", ("unix:" + home + "/no-sound-server").c_str(), 0);
    return chdir(work.c_str()) == 0;
}

// One QApplication, our log to its file in the per-user folders, then the tests. The process ends
// without exit handlers: libobs's graphics thread may still be drawing (see tests/vxmedia).
[[noreturn]] inline void runTestsAndExit(int argc, char** argv)
{
    QApplication app(argc, argv);
    gLogger->setLogDir(QString::fromStdString(PathManager::getLogDir()));
    gLogger->setFileOutput(true);
    ::testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    fflush(stdout);
    fflush(stderr);
    _exit(rc);
}

} // namespace studiotest
