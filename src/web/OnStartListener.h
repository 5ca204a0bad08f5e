#pragma once

#include "CommonUrlInfo.h"

#include <string>

// Start-up requests of the sign-in window: server time and page addresses.
// Implemented beside a Qt base class; WebApi holds a plain pointer until the reply.
class OnStartListener
{
public:
    virtual void onGetServerTime() = 0;
    virtual void onGetUrlSuc(int code, const CommonUrlInfo& info) = 0;

protected:
    ~OnStartListener() = default;
};
