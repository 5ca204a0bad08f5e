#pragma once

#include <json/json.h>

#include <string>

// The two hosts of a co-host session of "v1/pk/pk-info".
struct PkInfo
{
    PkInfo() = default;
    // data: the reply's "data" (null when the reply had none); missing members stay empty.
    explicit PkInfo(const Json::Value& data);

    std::string launchUserId;
    std::string pkUserId;
};
