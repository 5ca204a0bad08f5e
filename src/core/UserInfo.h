#pragma once

#include <string>

// The signed-in host; written by the sign-in, read anywhere. sessionId is never logged.
class UserInfo
{
public:
    static UserInfo* getInstance();

    std::string userId;
    std::string sessionId;
    std::string avatar;    // address of the avatar picture
    std::string programId; // the host's programme id

private:
    UserInfo() = default;
};
