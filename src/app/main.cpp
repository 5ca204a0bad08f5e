// vxlive: start-up in a fixed order, then the Qt event loop until the last window closes.
#include "AppConfig.h"
#include "AppHost.h"
#include "BleLog.h"
#include "InstanceGuard.h"
#include "PathManager.h"
#include "StyleSheet.h"
#include "crash_handler.h"
#include "file_version.h"

#include <QApplication>

#include <util/base.h>

#include <climits>
#include <string>
#include <unistd.h>

namespace {

// The crash message program lies beside the executable. Found before anything else runs, so
// that the crash handler has it from the first moment.
std::string crashNoticeProgramPath()
{
    char exe[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return std::string();
    std::string path(exe, static_cast<size_t>(n));
    return path.substr(0, path.rfind('/') + 1) + "vxcrashnotice";
}

} // namespace

int main(int argc, char* argv[])
{
    vxplatform::installCrashHandler();
    vxplatform::setCrashNoticeProgram(crashNoticeProgramPath());

    QApplication app(argc, argv);
    AppHost::setCrashHandlerInstaller([] { vxplatform::installCrashHandler(); });
    QApplication::addLibraryPath(QStringLiteral("."));
    loadStyleSheet(QStringLiteral("style.qss"));

    gLogger->setLogDir(QString::fromStdString(PathManager::getLogDir()));
    gLogger->setFileOutput(true);
    LOG_INFO("\n\n\n");
    LOG_INFO("----------------------start----------------------");

    AppConfig::getInstance()->clientVersion =
        getFileVersion(QApplication::applicationFilePath().toStdString());
    LOG_INFO("App version=%s", AppConfig::getInstance()->clientVersion.c_str());
    vxplatform::setCrashDumpInfo(PathManager::getCrashDir(),
                                 AppConfig::getInstance()->clientVersion);

    bool alreadyRunning = false;
    std::unique_ptr<InstanceGuard> instanceGuard = checkSingleInstance(alreadyRunning);
    if (alreadyRunning) {
        LOG_INFO("Warnning:vxlive.exe is already running");
        if (!confirmSecondInstance())
            return 0;
        blog(LOG_WARNING, "User is now running a secondary instance of vxlive.exe!");
    }

    {
        AppHost appHost;
        app.exec();
        LOG_INFO("----------------------end----------------------");
    }
    return 0;
}
