#pragma once

#include <json/json.h>

#include <string>

// The client update offered by "v1/version/client".
struct AppUpdateInfo
{
    AppUpdateInfo() = default;
    // data: the reply's "data" (null when the reply had none); missing members stay empty.
    explicit AppUpdateInfo(const Json::Value& data);

    std::string updateType;
    std::string md5Value;
    std::string pkgUrl;
    std::string newVersion;
};
