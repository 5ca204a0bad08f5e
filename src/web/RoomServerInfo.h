#pragma once

#include <json/json.h>

#include <string>

// The room-message server named by "v1/room/check-enter-room".
struct RoomServerInfo
{
    RoomServerInfo() = default;
    // data: the reply's "data" (null when the reply had none); missing members stay empty.
    explicit RoomServerInfo(const Json::Value& data);

    int dataPort = 0;
    std::string serverDomain;
};
