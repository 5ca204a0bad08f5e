/*
 * Checks where the program looks for its folders and files, and the process-wide stores for
 * configuration, user and server time. env() redirects the per-user folder and the working folder
 * to temporary ones and then reloads the settings. PathsFixture calls it before each of its tests,
 * but the work is done only on the first call. Anything that depends on these folders must use the
 * fixture, or it could read the real ones.
 */
#include "AppConfig.h"
#include "AppSettings.h"
#include "PathManager.h"
#include "ServerClock.h"
#include "UserInfo.h"

#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// One per-user folder and one working folder for the whole process, set before any store is used.
struct Env
{
    QTemporaryDir home;
    QTemporaryDir work;
    std::string configHome;
    std::string cwd;
};

Env& env()
{
    // The initializer of a static local runs once. The Env is never deleted, so the temporary
    // folders stay in place for as long as tests run.
    static Env* e = [] {
        auto* made = new Env;
        // Both folders are long (past 520 bytes) and hold names with a backslash, legal on
        // Linux: nothing may cut them or turn the backslash into a separator.
        const QString deep = QStringLiteral("/odd\\name ") + QString(200, QLatin1Char('h')) +
                             QLatin1Char('/') + QString(200, QLatin1Char('i')) + QLatin1Char('/') +
                             QString(200, QLatin1Char('j'));
        // The added part has 612 characters, which is why tests can require more than 600. It is
        // split by slashes because one name on common Linux file systems may have at most 255
        // bytes.
        const QString configHome = made->home.path() + deep + QStringLiteral("/config");
        QDir().mkpath(configHome);
        made->configHome = configHome.toStdString();
        setenv("XDG_CONFIG_HOME", made->configHome.c_str(), 1);
        setenv("HOME", made->home.path().toLocal8Bit().constData(), 1);
        // A working folder of its own with its settings file, reached through a symlink-free path.
        const QString work = made->work.path() + deep + QStringLiteral("\\w\\");
        QDir().mkpath(work);
        // The canonical form has symbolic links resolved, as the path reported by the system for
        // the working folder does, so the two can be compared as text.
        made->cwd = QDir(work).canonicalPath().toStdString();
        QDir(work).mkpath("plugin_config");
        QFile ini(work + "/settings.ini");
        if (ini.open(QIODevice::WriteOnly)) {
            ini.write("[General]\nsiteBaseUrl=https://site.example.test/\n");
        }
        ini.close();
        // A value inherited from the shell would name another settings file and hide the one
        // written above.
        unsetenv("VXLIVE_SETTINGS");
        if (chdir(work.toLocal8Bit().constData()) != 0) {
            ADD_FAILURE() << "chdir";
        }
        // Must follow the changes to environment and working folder, so that values read earlier
        // are dropped.
        AppSettings::reload();
        return made;
    }();
    return *e;
}

struct PathsFixture : ::testing::Test
{
    void SetUp() override { env(); }
};

TEST_F(PathsFixture, PerUserFoldersExistUnderTheConfigFolder)
{
    // Makes sure the long path really is in use, so the comparisons below also test for
    // truncation.
    ASSERT_GT(env().configHome.size(), 600u);
    const std::string base = env().configHome + "/VXLive/";
    EXPECT_EQ(PathManager::getLogDir(), base + "logs");
    EXPECT_EQ(PathManager::getObsLogDir(), base + "obs_logs");
    EXPECT_EQ(PathManager::getUpdateDir(), base + "updates");
    // This path ends with a slash and the three above do not; code that appends a file name
    // depends on the difference.
    EXPECT_EQ(PathManager::getCrashDir(), base + "crashes/");
    for (const std::string& dir : {PathManager::getLogDir(), PathManager::getObsLogDir(),
                                   PathManager::getUpdateDir(), PathManager::getCrashDir()}) {
        EXPECT_TRUE(QFileInfo(QString::fromStdString(dir)).isDir()) << dir;
    }
    // Both logs (the program's and the media library's) and the crash dumps are the owner's alone.
    for (const std::string& dir :
         {PathManager::getLogDir(), PathManager::getObsLogDir(), PathManager::getCrashDir()}) {
        struct stat st = {};
        ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
    }
}

TEST_F(PathsFixture, WorkingFolderPathsFollowTheWorkingFolder)
{
    const std::string cwd = env().cwd;
    ASSERT_GT(cwd.size(), 600u);
    ASSERT_NE(cwd.find("odd\\name"), std::string::npos);
    EXPECT_EQ(PathManager::getPluginConfigDir(), cwd + "/plugin_config/");
    // Only the text is compared. The setup creates plugin_config but neither plugins nor data, and
    // here too some paths end with a slash and some do not.
    EXPECT_EQ(PathManager::getPluginsDir(), cwd + "/plugins");
    EXPECT_EQ(PathManager::getDataDir(), cwd + "/data/");
    EXPECT_EQ(PathManager::getBasicConfigPath(), cwd + "/plugin_config/basic.json");
}

TEST_F(PathsFixture, UserConfigPathCreatesAnEmptyFile)
{
    const std::string path = PathManager::getUserConfigPath();
    EXPECT_EQ(path, env().cwd + "/plugin_config/usercfg.json");
    QFileInfo info(QString::fromStdString(path));
    EXPECT_TRUE(info.isFile());
    EXPECT_EQ(info.size(), 0);
    // An existing file is left alone.
    QFile f(QString::fromStdString(path));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("{\"a\":1}");
    f.close();
    // Asking for the path again must not empty the file: the 7 bytes of {"a":1} have to remain.
    PathManager::getUserConfigPath();
    EXPECT_EQ(QFileInfo(QString::fromStdString(path)).size(), 7);
}

TEST_F(PathsFixture, ObsLogFilePathIsFixedAtFirstCall)
{
    const std::string first = PathManager::getObsLogFilePath();
    EXPECT_EQ(first, PathManager::getObsLogDir() + "/obslog." +
                         QDate::currentDate().toString("yyyy-MM-dd").toStdString() + ".log");
    EXPECT_EQ(PathManager::getObsLogFilePath(), first);
}

TEST(PathJoin, Cases)
{
    struct Case
    {
        const char* folder;
        const char* name;
        const char* expected;
    };
    // Repeated slashes collapse into one, a trailing slash is removed, and a relative folder stays
    // relative.
    const Case cases[] = {
        {"/a/b", "c.txt", "/a/b/c.txt"}, {"/a/b/", "c.txt", "/a/b/c.txt"},
        {"/a//b//", "c", "/a/b/c"},      {"/a/b", "sub/", "/a/b/sub"},
        {"rel", "x.log", "rel/x.log"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pathJoin(c.folder, c.name), c.expected);
    }
}

TEST_F(PathsFixture, AppConfigDefaultsComeFromTheSiteBaseSetting)
{
    AppConfig* config = AppConfig::getInstance();
    EXPECT_EQ(config, AppConfig::getInstance());
    // The base setting ends with a slash, and the result must have exactly one between host and
    // path. The value comes from the settings.ini that env() wrote.
    EXPECT_EQ(config->qqLoginUrl, "https://site.example.test/auth/auto?type=qq&from=pcClient");
    EXPECT_EQ(config->wechatLoginUrl,
              "https://site.example.test/auth/auto?type=weixin&from=pcClient");
    EXPECT_EQ(config->enterRoomUrl, "https://site.example.test/auth/enter-room");
    EXPECT_EQ(config->clientVersion, "");
    EXPECT_EQ(config->pubKey, "");
}

TEST(UserInfoStore, OneRecordFromAnyThread)
{
    UserInfo* seen[4] = {};
    std::thread threads[4];
    for (int i = 0; i < 4; ++i) {
        // Each thread writes only its own slot, and the slots are read after the joins, so no lock
        // is needed.
        threads[i] = std::thread([&seen, i] { seen[i] = UserInfo::getInstance(); });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (UserInfo* p : seen) {
        EXPECT_EQ(p, UserInfo::getInstance());
    }
    EXPECT_EQ(UserInfo::getInstance()->sessionId, "");
    // What one thread stores is what the others read: the same record.
    std::thread([] { UserInfo::getInstance()->userId = "42"; }).join();
    EXPECT_EQ(UserInfo::getInstance()->userId, "42");
}

TEST(ServerClockStore, OffsetIsAddedToTheLocalClock)
{
    ASSERT_EQ(serverTimeOffset, 0);
    const int64_t before = std::time(nullptr);
    const int64_t now = getServerTimestamp();
    EXPECT_GE(now, before);
    // Allows for the clock moving on by one second between the two readings.
    EXPECT_LE(now, before + 1);
    serverTimeOffset = -3600;
    EXPECT_NEAR(static_cast<double>(getServerTimestamp()),
                static_cast<double>(std::time(nullptr) - 3600), 1.0);
    // The offset is global, so it is put back for tests that run later in the same process.
    serverTimeOffset = 0;
}

} // namespace
