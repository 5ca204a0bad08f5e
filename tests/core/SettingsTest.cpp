/*
 * Checks how AppSettings finds its file, caches the values and reports missing ones. A test writes
 * an INI file, names it in VXLIVE_SETTINGS or makes its folder the working folder, and then calls
 * reload(), without which values from an earlier file would still be served. The shared logger
 * writes into the same temporary folder, so tests can also look at what was logged.
 */
#include "AppSettings.h"
#include "BleLog.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

namespace {

struct SettingsFixture : ::testing::Test
{
    QTemporaryDir dir;
    QString logPath;

    void SetUp() override
    {
        gLogger->setLogDir(dir.path() + "/logs");
        gLogger->setFileOutput(true);
        logPath = gLogger->getLogFilePath();
    }
    // Runs before the temporary folder is removed. Output goes off first so the shared logger lets
    // go of that folder, then the variable is cleared and the settings reloaded so that no later
    // test sees these values.
    void TearDown() override
    {
        gLogger->setFileOutput(false);
        unsetenv("VXLIVE_SETTINGS");
        AppSettings::reload();
    }
    // Replaces a file of the same name. The file is closed when f goes out of scope, so the text
    // is on disk when the caller reloads.
    QString write(const QString& name, const QByteArray& text)
    {
        QFile f(dir.path() + "/" + name);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
        return f.fileName();
    }
    QByteArray logText()
    {
        QFile f(logPath);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
};

TEST_F(SettingsFixture, ReadsGeneralSectionOfTheNamedFileOnce)
{
    const QString path = write("s.ini", "[General]\nsiteBaseUrl=https://www.example.test/\n"
                                        "appSecret=abcdef0123456789abcdef0123456789\n"
                                        "speedTestUrl=https://x.test/a,b\n"
                                        "[Other]\nsiteBaseUrl=wrong\n");
    setenv("VXLIVE_SETTINGS", path.toLocal8Bit().constData(), 1);
    AppSettings::reload();
    EXPECT_EQ(AppSettings::value("siteBaseUrl"), "https://www.example.test/");
    // A comma normally makes QSettings split an INI value into a list; the address must come back
    // in one piece.
    EXPECT_EQ(AppSettings::value("speedTestUrl"), "https://x.test/a,b");
    // Read once: a later change of the file is not seen until reload().
    write("s.ini", "[General]\nsiteBaseUrl=changed\n");
    EXPECT_EQ(AppSettings::value("siteBaseUrl"), "https://www.example.test/");
    AppSettings::reload();
    EXPECT_EQ(AppSettings::value("siteBaseUrl"), "changed");
    EXPECT_EQ(logText().indexOf("abcdef0123456789"), -1) << "secrets never reach the log";
}

TEST_F(SettingsFixture, MissingKeyGivesEmptyAndWarnsOnce)
{
    setenv("VXLIVE_SETTINGS", write("s.ini", "[General]\na=1\n").toLocal8Bit().constData(), 1);
    AppSettings::reload();
    EXPECT_EQ(AppSettings::value("rtcAppId"), "");
    EXPECT_EQ(AppSettings::value("rtcAppId"), "");
    const QByteArray log = logText();
    // The key was asked for twice but may appear in the log only once.
    EXPECT_EQ(log.count("rtcAppId"), 1) << log.constData();
    EXPECT_NE(log.indexOf("[warn]"), -1);
}

TEST_F(SettingsFixture, MissingFileGivesEmptyValues)
{
    setenv("VXLIVE_SETTINGS", (dir.path() + "/none.ini").toLocal8Bit().constData(), 1);
    AppSettings::reload();
    EXPECT_EQ(AppSettings::value("apiBaseUrl"), "");
}

TEST_F(SettingsFixture, WithoutVariableReadsSettingsIniOfWorkingFolder)
{
    write("settings.ini", "[General]\napiBaseUrl=https://api.example.test/\n");
    char cwd[4096];
    // The working folder belongs to the whole process, so it is saved here and restored below,
    // before the temporary folder is deleted. The check in between is non-fatal and cannot skip
    // the restore.
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.path().toLocal8Bit().constData()), 0);
    AppSettings::reload();
    EXPECT_EQ(AppSettings::value("apiBaseUrl"), "https://api.example.test/");
    ASSERT_EQ(chdir(cwd), 0);
}

} // namespace
