/*
 * Hands out a single heap-allocated UserInfo, created under call_once on the first call.
 */
#include "UserInfo.h"

#include <mutex>

UserInfo* UserInfo::getInstance()
{
    static std::once_flag once;
    static UserInfo* instance = nullptr;
    std::call_once(once, [] { instance = new UserInfo(); });
    return instance;
}
