// Test entry for the studio's room part: one QApplication; per-user folders in a temporary home
// and a temporary working folder laid out like the run folder (settings files, pictures, data and
// the co-host plug-in), set before anything reads them. The process ends without exit handlers:
// libobs's graphics thread may still be drawing (see tests/vxmedia).
#include "RoomFixture.h"

#include "BleLog.h"
#include "JanusServer.h"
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
    std::filesystem::create_directories(work);
    vxtest::writeFile(work + "/plugin_config/basic.json",
                      vxtest::basicJson(roomtest::kWidth, roomtest::kHeight, 30, 1500));
    const std::string run = vxtest::env("VX_RUN_DIR");
    for (const char* sub : {"data", "images", "plugins"})
        std::filesystem::create_directory_symlink(run + "/" + sub, work + "/" + sub);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", home.c_str(), 1);
#ifdef VX_STUDIO_PRIVATE_NET
    // The co-host's channel server and peers talk over a private network of this process's
    // own; entered first, while this is the only thread (a namespace is per thread).
    std::string why;
    if (!vxtest::enterPrivateNetwork(&why))
        fprintf(stderr, "no private network: %s\n", why.c_str());
#endif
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
