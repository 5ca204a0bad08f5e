#pragma once

#include <string>

// Result of one live-time report.
// Implemented beside a Qt base class; WebApi holds a plain pointer until the reply.
class OnSaveLiveTimeListener
{
public:
    virtual void onSaveLiveTime(int code, const std::string& msg) = 0;

protected:
    ~OnSaveLiveTimeListener() = default;
};
