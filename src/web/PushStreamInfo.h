#pragma once

#include <json/json.h>

#include <string>

// The ingest address of "v1/program/get-push-stream".
struct PushStreamInfo
{
    PushStreamInfo() = default;
    // data: the reply's "data" (null when the reply had none); missing members stay empty.
    explicit PushStreamInfo(const Json::Value& data);

    std::string source;
};
