#pragma once

#include <json/json.h>

#include <string>

// The server's RSA public key text of "v1/common/public-key" (Base64 of a PEM text).
struct PublicKeyInfo
{
    PublicKeyInfo() = default;
    // data: the reply's "data" (null when the reply had none); missing members stay empty.
    explicit PublicKeyInfo(const Json::Value& data);

    std::string pubKey;
};
