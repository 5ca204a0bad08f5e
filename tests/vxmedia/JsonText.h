// Reading the JSON texts vxmedia hands out, for the vxmedia test programs.
#pragma once

#include <json/json.h>

#include <cstring>
#include <memory>

namespace vxtest {

// A JSON text from vxmedia (null stays an empty value).
inline Json::Value parse(const char* text)
{
    Json::Value v;
    if (!text)
        return v;
    Json::CharReaderBuilder b;
    std::string errs;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    r->parse(text, text + strlen(text), &v, &errs);
    return v;
}

} // namespace vxtest
