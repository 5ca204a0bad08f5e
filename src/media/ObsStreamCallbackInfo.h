#pragma once

#include <QMetaType>

#include <string>

// One event of the media library's stream, carried by value to the interface thread.
class ObsStreamCallbackInfo
{
public:
    ObsStreamCallbackInfo();
    // Null texts leave their string empty.
    ObsStreamCallbackInfo(int code, const char* cbName, const char* data);
    ObsStreamCallbackInfo(const ObsStreamCallbackInfo& other);
    ObsStreamCallbackInfo& operator=(const ObsStreamCallbackInfo& other) = default;
    ~ObsStreamCallbackInfo();

    int code = 0;
    std::string cbName;
    std::string data;
};

Q_DECLARE_METATYPE(ObsStreamCallbackInfo)
