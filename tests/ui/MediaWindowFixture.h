// The settings and camera windows over the real vxmedia: a temporary working folder with
// settings.ini, basic.json and usercfg.json, a private PulseAudio daemon, and a stand-in for the
// main window that records what the windows ask of it.
#pragma once

#include "MediaFixture.h"
#include "PrivatePulse.h"
#include "TestSettings.h"

#include "BleLog.h"
#include "PathManager.h"
#include "StudioHost.h"

#include <QApplication>
#include <QDesktopServices>
#include <QPointer>
#include <QStringList>
#include <QUrl>
#include <QWidget>

#include <gtest/gtest.h>

#include <unistd.h>

namespace vxtest {

class TestHost : public QObject, public StudioHost
{
    Q_OBJECT
public:
    bool living = false;
    QString cameraName;
    QStringList sourceRows;
    int flags = 0;
    QPointer<QWidget> window; // as the main window keeps its settings or camera window
    int closedCalls = 0;

    bool isLiving() const override { return living; }
    void setCameraName(const QString& name) override { cameraName = name; }
    void addSourceToList(const std::string& key, const std::string& name, int kind) override
    {
        sourceRows << QStringLiteral("%1/%2/%3")
                          .arg(QString::fromStdString(key), QString::fromStdString(name))
                          .arg(kind);
    }
    int cameraFlipFlags() override { return flags; }
    void setCameraFlipFlags(int value) override { flags = value; }
    void studioWindowClosed(QWidget* closing) override
    {
        ++closedCalls;
        if (window == closing)
            window = nullptr;
    }
};

// Records the pages the windows open instead of starting a browser.
class UrlCatcher : public QObject
{
    Q_OBJECT
public:
    QList<QUrl> urls;
    UrlCatcher()
    {
        for (const char* scheme : {"http", "https"})
            QDesktopServices::setUrlHandler(QLatin1String(scheme), this, "open");
    }
    ~UrlCatcher() override
    {
        for (const char* scheme : {"http", "https"})
            QDesktopServices::unsetUrlHandler(QLatin1String(scheme));
    }
public slots:
    void open(const QUrl& url) { urls << url; }
};

class MediaWindowFixture : public ::testing::Test
{
protected:
    PrivatePulse pulse;
    MediaEnv media;
    std::string configDir;
    TestHost host;

    // basic.json before vxmedia starts (it reads it once at start).
    virtual std::string initialBasic() const { return std::string(); }
    // False when the test's main window starts vxmedia itself.
    virtual bool startMedia() const { return true; }

    void SetUp() override
    {
        ASSERT_TRUE(pulse.isReady()) << pulse.logText();
        // PathManager fixes its folders from the working folder on first use: one process per
        // test.
        ASSERT_EQ(chdir(media.dir.str().c_str()), 0);
        configDir = PathManager::getPluginConfigDir();
        const std::string basic = initialBasic();
        if (!basic.empty())
            writeFile(configDir + "basic.json", basic);
        // The web API on a closed loopback port: nothing leaves the machine.
        writeSettings(
            QString::fromStdString(media.dir.str()),
            {{QStringLiteral("apiBaseUrl"), QStringLiteral("https://127.0.0.1:1/")},
             {QStringLiteral("appSecret"), QString::fromLatin1(kTestAppSecret)},
             {QStringLiteral("speedTestUrl"), QStringLiteral("https://speed.test.invalid/run")},
             {QStringLiteral("productSiteUrl"), QStringLiteral("https://site.test.invalid/")}});
        gLogger->setLogDir(QString::fromStdString(media.dir.str("logs")));
        gLogger->setFileOutput(true);
        if (startMedia()) {
            ASSERT_EQ(media.init(), 1);
        }
    }
    void TearDown() override { gLogger->setFileOutput(false); }

    std::string log() const { return readFile(gLogger->getLogFilePath().toStdString()); }
    bool logged(const std::string& text) const { return log().find(text) != std::string::npos; }
    std::string basicText() const { return readFile(configDir + "basic.json"); }
    std::string userText() const { return readFile(configDir + "usercfg.json"); }

    // Runs the deletions a closed window left behind.
    static void settle()
    {
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QApplication::processEvents();
    }
};

} // namespace vxtest
