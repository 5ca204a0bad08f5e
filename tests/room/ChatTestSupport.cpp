/*
 * Gives the room tests their waiting, private environment and log reading. The waits keep running
 * Qt's events on the calling thread, so sockets living there make progress while a test blocks.
 * The setup points the logger at a temporary folder, and the log readers then open that same file
 * afresh on each call, so a count can serve as a wait condition.
 */
#include "ChatTestSupport.h"

#include "BleLog.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdlib>
#include <thread>

bool pumpUntil(const std::function<bool()>& pred, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The condition is tested before the deadline, so it is checked at least once even with a
    // timeout of 0.
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        // processEvents returns at once when nothing is pending; without the sleep the loop would
        // spin.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

void pumpFor(int ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void setUpChatTestEnvironment()
{
    // Static, so the folder outlives this call and lasts while the tests run.
    static QTemporaryDir root; // removed at exit
    const QString base = root.path();
    for (const char* sub : {"home", "config", "runtime", "work/plugin_config", "logs"}) {
        QDir().mkpath(base + "/" + sub);
    }
    // The XDG rules want the runtime folder open to its owner only (mode 0700).
    QFile::setPermissions(base + "/runtime",
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    setenv("HOME", (base + "/home").toUtf8().constData(), 1);
    setenv("XDG_CONFIG_HOME", (base + "/config").toUtf8().constData(), 1);
    setenv("XDG_RUNTIME_DIR", (base + "/runtime").toUtf8().constData(), 1);
    // vxmedia's microphone never reaches the machine's own sound server.
    setenv("PULSE_SERVER", ("unix:" + base + "/no-sound-server").toUtf8().constData(), 0);
    QDir::setCurrent(base + "/work");

    gLogger->setLogDir(base + "/logs");
    gLogger->setFileOutput(true);
}

std::string readLog()
{
    QFile file(gLogger->getLogFilePath());
    if (!file.open(QIODevice::ReadOnly)) {
        return std::string();
    }
    return file.readAll().toStdString();
}

int logCount(const std::string& text)
{
    const std::string log = readLog();
    int n = 0;
    // Stepping by one also counts overlapping matches: "aa" occurs twice in "aaa".
    for (size_t pos = log.find(text); pos != std::string::npos; pos = log.find(text, pos + 1)) {
        ++n;
    }
    return n;
}
