// The closing road in a process of its own: the window disappears at once, the upload to a peer
// that never answers times out, the archive is deleted and the process ends, also with a notice
// box open or when no archive can be made.
#include "StudioFixture.h"

#include <QElapsedTimer>
#include <QProcess>

#include <filesystem>

using namespace studiotest;
using vxtest::waitUntil;

namespace {

struct CloseCase
{
    const char* name;
    const char* argument;
    bool uploads;
};

void PrintTo(const CloseCase& c, std::ostream* os)
{
    *os << c.name;
}

class StudioClose : public ApiFixture, public ::testing::WithParamInterface<CloseCase>
{
};

TEST_P(StudioClose, WindowHidesAtOnceAndTheProcessEnds)
{
    const CloseCase c = GetParam();
    server.setSilent("v1/upload/live-log");
    for (const char* p : {"site/time", "v1/common/get-url", "v1/version/client"})
        server.setReply(p, 200, envelope(-1));

    // A working folder like the run folder, and a home of its own.
    vxtest::TempDir root;
    const std::string work = root.str("work"), home = root.str("home");
    std::filesystem::create_directories(work + "/plugins");
    std::filesystem::create_directories(home);
    vxtest::writeFile(work + "/plugin_config/basic.json",
                      vxtest::basicJson(kWidth, kHeight, 30, 1200));
    const std::string run = vxtest::env("VX_RUN_DIR");
    std::filesystem::create_directory_symlink(run + "/data", work + "/data");
    std::filesystem::create_directory_symlink(run + "/images", work + "/images");

    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", QString::fromStdString(home));
    env.insert("XDG_CONFIG_HOME", QString::fromStdString(home + "/config"));
    child.setProcessEnvironment(env);
    child.setWorkingDirectory(QString::fromStdString(work));
    QStringList args;
    if (*c.argument)
        args << c.argument;
    QElapsedTimer clock;
    clock.start();
    child.start(QString::fromLocal8Bit(qgetenv("VX_TEST_BIN_DIR")) + "/vx_studio_close_child",
                args);
    ASSERT_TRUE(child.waitForStarted(10000));
    ASSERT_TRUE(waitUntil([&] { return child.state() == QProcess::NotRunning; }, 30000));
    const QByteArray out = child.readAllStandardOutput();
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 0) << child.readAllStandardError().right(2000).toStdString();
    EXPECT_TRUE(out.contains("hidden")) << out.toStdString();
    const std::string logs = home + "/config/VXLive/logs";
    EXPECT_FALSE(std::filesystem::exists(logs + "/tmpfile.zip"));
    EXPECT_EQ(server.requests("v1/upload/live-log").size(), c.uploads ? 1 : 0);
    // An upload that never answers ends the road after the request's 5 s time-out.
    if (c.uploads) {
        EXPECT_GE(clock.elapsed(), 5000);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, StudioClose,
                         ::testing::Values(CloseCase{"idle", "", true},
                                           CloseCase{"noticeBoxOpen", "notice", true},
                                           CloseCase{"noArchive", "noarchive", false}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
