#pragma once

#include <json/json.h>

#include <string>

// The sign-in and room page addresses of "v1/common/get-url".
struct CommonUrlInfo
{
    CommonUrlInfo() = default;
    // data: the reply's "data" (null when the reply had none); missing members stay empty.
    explicit CommonUrlInfo(const Json::Value& data);

    std::string qqLoginUrl;
    std::string wechatLoginUrl;
    std::string enterRoomUrl;
};
