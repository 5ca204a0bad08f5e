/*
 * Looks up the API secret and base address in the settings on each call.
 */
#include "ApiConstants.h"

#include "AppSettings.h"

namespace ApiConstants {

std::string APP_SECRET()
{
    return AppSettings::value(QStringLiteral("appSecret")).toStdString();
}

std::string API_BASE_URL()
{
    return AppSettings::value(QStringLiteral("apiBaseUrl")).toStdString();
}

} // namespace ApiConstants
