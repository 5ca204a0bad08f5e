/*
 * Copies an event's C strings into owned std::string members, so the object no longer depends on
 * the caller's buffers.
 */
#include "ObsStreamCallbackInfo.h"

ObsStreamCallbackInfo::ObsStreamCallbackInfo() = default;

ObsStreamCallbackInfo::ObsStreamCallbackInfo(int code, const char* cbName, const char* data)
    : code(code)
{
    if (cbName)
        this->cbName = cbName;
    if (data)
        this->data = data;
}

ObsStreamCallbackInfo::ObsStreamCallbackInfo(const ObsStreamCallbackInfo& other) = default;

ObsStreamCallbackInfo::~ObsStreamCallbackInfo() = default;
