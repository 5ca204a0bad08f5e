#include "PathManager.h"

#include "BleLog.h"

#include <QDate>
#include <QDir>
#include <QFile>

#include <util/bmem.h>
#include <util/platform.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace {

// Paths of any length: a folder deep in a long home folder is cut by no fixed buffer.
// ownerOnly: the folder is the user's alone (the logs, which hold the stream key; crash dumps,
// which hold the process's memory).
std::string userFolder(const char* relative, bool ownerOnly = false)
{
    char* path = os_get_config_path_ptr(relative);
    if (!path) {
        LOG_ERROR("config folder for %s not available", relative);
        return std::string();
    }
    const std::string folder = path;
    bfree(path);
    // Not os_mkdirs: it reads a backslash as a separator.
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error)
        LOG_ERROR("folder %s not created (%s)", relative, error.message().c_str());
    if (ownerOnly && ::chmod(folder.c_str(), 0700) != 0)
        LOG_ERROR("chmod of %s failed (%s)", relative, std::strerror(errno));
    return folder;
}

// The working folder as it is: on Linux a backslash is an ordinary name character.
std::string currentFolder()
{
    char* cwd = ::getcwd(nullptr, 0);
    if (!cwd) {
        // Never the file system's root instead: relative paths stay in whatever folder this is.
        LOG_ERROR("working folder not readable (%s), using \".\"", std::strerror(errno));
        return ".";
    }
    const std::string folder = cwd;
    std::free(cwd);
    return folder;
}

} // namespace

PathManager::PathManager()
{
    logDir = userFolder("VXLive/logs", true);
    obsLogDir = userFolder("VXLive/obs_logs", true);
    updateDir = userFolder("VXLive/updates");
    crashDir = userFolder("VXLive/crashes/", true);

    const std::string cwd = currentFolder();
    pluginConfigDir = cwd + "/plugin_config/";
    pluginsDir = cwd + "/plugins";
    dataDir = cwd + "/data/";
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
