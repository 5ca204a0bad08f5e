/*
 * Takes the page addresses from the reply as plain text, without checking that they are valid.
 */
#include "CommonUrlInfo.h"

#include "JsonHelper.h"

CommonUrlInfo::CommonUrlInfo(const Json::Value& data)
{
    JsonHelper::getString(data, "qqLoginUrl", qqLoginUrl);
    JsonHelper::getString(data, "wechatLoginUrl", wechatLoginUrl);
    JsonHelper::getString(data, "enterRoomUrl", enterRoomUrl);
}
