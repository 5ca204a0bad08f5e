#include "PkInfo.h"

#include "JsonHelper.h"

PkInfo::PkInfo(const Json::Value& data)
{
    // Both ids or none: a half-filled co-host pair is of no use.
    if (!data.isObject() || !data.isMember("launchUserInfo") || !data.isMember("pkUserInfo"))
        return;
    Json::Value user;
    if (JsonHelper::getObject(data, "launchUserInfo", user) == 0)
        JsonHelper::getString(user, "userId", launchUserId);
    user = Json::Value();
    if (JsonHelper::getObject(data, "pkUserInfo", user) == 0)
        JsonHelper::getString(user, "userId", pkUserId);
}
