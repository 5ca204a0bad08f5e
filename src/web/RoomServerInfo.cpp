#include "RoomServerInfo.h"

#include "JsonHelper.h"

RoomServerInfo::RoomServerInfo(const Json::Value& data)
{
    // Only the first server of the list is used.
    Json::Value list;
    if (JsonHelper::getObject(data, "roomServerList", list) != 0 || !list.isArray() || list.empty())
        return;
    const Json::Value& first = list[Json::ArrayIndex(0)];
    JsonHelper::getInt(first, "dataPort", dataPort);
    JsonHelper::getString(first, "serverDomain", serverDomain);
}
