#pragma once

#include "LoginUserInfo.h"

#include <string>

// Result of the account sign-in.
// Implemented beside a Qt base class; WebApi holds a plain pointer until the reply.
class OnLoginFinishedListener
{
public:
    virtual void onLoginSuccess(const LoginUserInfo& info) = 0;
    virtual void onLoginFailed(int code, const std::string& msg) = 0;

protected:
    ~OnLoginFinishedListener() = default;
};
