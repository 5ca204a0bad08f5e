#pragma once

#include "PkInfo.h"
#include "RoomServerInfo.h"

#include <string>

// Web-API results for the main window: live road, room, co-host and log upload.
// Implemented beside a Qt base class; WebApi holds a plain pointer until the reply.
class OnMainListener
{
public:
    virtual void onGetPushStream(int code, const std::string& msg, const std::string& url) = 0;
    virtual void onStartLive(int code, const std::string& msg) = 0;
    virtual void onStopLive(int code, const std::string& msg) = 0;
    virtual void onCheckEnterRoom(int code, const RoomServerInfo& info) = 0;
    virtual void onGetPublicKey(int code, const std::string& pubKey, bool noEnter) = 0;
    virtual void onGetPkInfo(int code, const PkInfo& info) = 0;
    virtual void onUploadFile(int code, bool closing) = 0;

protected:
    ~OnMainListener() = default;
};
