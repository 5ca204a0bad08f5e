#pragma once

#include <QString>

#include <string>

// The program's folders (UTF-8, "/" separators), formed once on first use: four per-user
// folders under the user's configuration folder (created on first use) and three folders in the
// working folder of that moment.
class PathManager
{
public:
    static PathManager& getInstance();

    static std::string getLogDir();          // .../VXLive/logs
    static std::string getObsLogDir();       // .../VXLive/obs_logs
    static std::string getUpdateDir();       // .../VXLive/updates
    static std::string getCrashDir();        // .../VXLive/crashes/ (ends with "/")
    static std::string getPluginConfigDir(); // <cwd>/plugin_config/ (ends with "/")
    static std::string getPluginsDir();      // <cwd>/plugins
    static std::string getDataDir();         // <cwd>/data/ (ends with "/")

    static std::string getBasicConfigPath(); // plugin_config/basic.json
    // plugin_config/usercfg.json, created empty when missing.
    static std::string getUserConfigPath();
    // obs_logs/obslog.<date of the first call>.log, fixed for the rest of the process.
    static std::string getObsLogFilePath();

    PathManager(const PathManager&) = delete;
    PathManager& operator=(const PathManager&) = delete;

private:
    PathManager();

    std::string logDir;
    std::string obsLogDir;
    std::string updateDir;
    std::string crashDir;
    std::string pluginConfigDir;
    std::string pluginsDir;
    std::string dataDir;
};

// folder + "/" + name through QDir::cleanPath: "/" separators, no doubled or trailing separator.
QString pathJoin(const QString& folder, const QString& name);
