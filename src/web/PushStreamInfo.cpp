/*
 * Copies the ingest address out of a reply's data; WebApi::getPushStream uses it on code 200 only.
 */
#include "PushStreamInfo.h"

#include "JsonHelper.h"

PushStreamInfo::PushStreamInfo(const Json::Value& data)
{
    JsonHelper::getString(data, "source", source);
}
