/*
 * Copies the sign-in members out of a reply's data one by one, so one missing member does not stop
 * the others.
 */
#include "LoginUserInfo.h"

#include "JsonHelper.h"

LoginUserInfo::LoginUserInfo(const Json::Value& data)
{
    JsonHelper::getString(data, "programId", programId);
    JsonHelper::getString(data, "userId", userId);
    JsonHelper::getString(data, "nickname", nickname);
    JsonHelper::getString(data, "sessionId", sessionId);
    JsonHelper::getString(data, "avatar", avatar);
}
