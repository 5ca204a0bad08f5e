#pragma once

#include <json/json.h>

#include <string>

// The signed-in host as a sign-in reply (or the web sign-in result) gives it.
struct LoginUserInfo
{
    LoginUserInfo() = default;
    // data: the reply's "data" (null when the reply had none); missing members stay empty.
    explicit LoginUserInfo(const Json::Value& data);

    std::string programId;
    std::string userId;
    std::string nickname;
    std::string sessionId; // never logged
    std::string avatar;
};
