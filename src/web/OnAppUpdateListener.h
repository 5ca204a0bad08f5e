#pragma once

#include "AppUpdateInfo.h"

#include <string>

// Result of the client update check.
// Implemented beside a Qt base class; WebApi holds a plain pointer until the reply.
class OnAppUpdateListener
{
public:
    virtual void onAppCheckUpdate(int code, const std::string& msg, const AppUpdateInfo& info) = 0;

protected:
    ~OnAppUpdateListener() = default;
};
