/*
 * Copies the key text out of a reply's data, still encoded.
 */
#include "PublicKeyInfo.h"

#include "JsonHelper.h"

PublicKeyInfo::PublicKeyInfo(const Json::Value& data)
{
    JsonHelper::getString(data, "pubKey", pubKey);
}
