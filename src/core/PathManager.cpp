#include "PathManager.h"

#include "StringUtil.h"

#include <QDate>
#include <QDir>
#include <QFile>

#include <util/platform.h>

namespace {

constexpr size_t kPathBufferSize = 520;

std::string userFolder(const char* relative)
{
    char buf[kPathBufferSize] = {};
    os_get_config_path(buf, sizeof buf, relative);
    os_mkdirs(buf);
    return buf;
}

std::string workingFolder(const std::string& cwd, const char* relative)
{
    std::string path = cwd + "/" + relative;
    StringUtil::replaceAll(path, "\\", "/");
    return path;
}

} // namespace

PathManager::PathManager()
{
    logDir = userFolder("VXLive/logs");
    obsLogDir = userFolder("VXLive/obs_logs");
    updateDir = userFolder("VXLive/updates");
    crashDir = userFolder("VXLive/crashes/");

    char buf[kPathBufferSize] = {};
    const std::string cwd = os_getcwd(buf, sizeof buf) ? buf : "";
    pluginConfigDir = workingFolder(cwd, "plugin_config/");
    pluginsDir = workingFolder(cwd, "plugins");
    dataDir = workingFolder(cwd, "data/");
}

PathManager& PathManager::getInstance()
{
    static PathManager instance;
    return instance;
}

std::string PathManager::getLogDir()
{
    return getInstance().logDir;
}
std::string PathManager::getObsLogDir()
{
    return getInstance().obsLogDir;
}
std::string PathManager::getUpdateDir()
{
    return getInstance().updateDir;
}
std::string PathManager::getCrashDir()
{
    return getInstance().crashDir;
}
std::string PathManager::getPluginConfigDir()
{
    return getInstance().pluginConfigDir;
}
std::string PathManager::getPluginsDir()
{
    return getInstance().pluginsDir;
}
std::string PathManager::getDataDir()
{
    return getInstance().dataDir;
}

std::string PathManager::getBasicConfigPath()
{
    return getPluginConfigDir() + "basic.json";
}

std::string PathManager::getUserConfigPath()
{
    const std::string path = getPluginConfigDir() + "usercfg.json";
    const QString qpath = QString::fromStdString(path);
    if (!QFile::exists(qpath)) {
        QFile file(qpath);
        if (file.open(QIODevice::ReadWrite)) {
            file.close();
        }
    }
    return path;
}

std::string PathManager::getObsLogFilePath()
{
    static const std::string path =
        pathJoin(QString::fromStdString(getObsLogDir()),
                 QStringLiteral("obslog.") +
                     QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd")) +
                     QStringLiteral(".log"))
            .toStdString();
    return path;
}

QString pathJoin(const QString& folder, const QString& name)
{
    return QDir::cleanPath(folder + QLatin1Char('/') + name);
}
