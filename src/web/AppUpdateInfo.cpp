/*
 * Reads each field by its key independently; the results are not checked, so one missing member
 * does not stop the rest.
 */
#include "AppUpdateInfo.h"

#include "JsonHelper.h"

AppUpdateInfo::AppUpdateInfo(const Json::Value& data)
{
    JsonHelper::getString(data, "updateType", updateType);
    JsonHelper::getString(data, "md5Value", md5Value);
    JsonHelper::getString(data, "pkgUrl", pkgUrl);
    JsonHelper::getString(data, "newVersion", newVersion);
}
