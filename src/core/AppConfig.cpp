/*
 * Builds the process-wide configuration once, on first use, so a later AppSettings reload leaves
 * its addresses unchanged.
 */
#include "AppConfig.h"

#include "AppSettings.h"

#include <mutex>

AppConfig::AppConfig()
{
    // Must end in a slash, since the paths are appended directly.
    const std::string site = AppSettings::value(QStringLiteral("siteBaseUrl")).toStdString();
    qqLoginUrl = site + "auth/auto?type=qq&from=pcClient";
    wechatLoginUrl = site + "auth/auto?type=weixin&from=pcClient";
    enterRoomUrl = site + "auth/enter-room";
}

AppConfig* AppConfig::getInstance()
{
    static std::once_flag once;
    static AppConfig* instance = nullptr;
    std::call_once(once, [] { instance = new AppConfig(); });
    return instance;
}
