#pragma once

#include "LoginUserInfo.h"

#include <string>

// What the text of the page on which a QQ or WeChat web sign-in finished says. The text carries
// one JSON object somewhere in it: the span from its first "{" to its last "}" is read as the
// sign-in reply ({"code":..., "msg":..., "data":{...}}).
struct ThirdLoginResult
{
    enum class Kind
    {
        Empty,   // no text at all (the web sign-in was closed or never ran)
        NoJson,  // no "{" or no "}" in the text
        BadJson, // the span does not parse
        Refused, // parsed, code other than 200
        SignedIn // code 200: info holds the host
    };

    Kind kind = Kind::Empty;
    std::string jsonText; // the span that was parsed (NoJson/Empty: empty)
    int code = 0;         // "code", 0 when missing or not a number
    std::string msg;      // "msg", empty when missing
    LoginUserInfo info;   // from "data" on SignedIn; missing "data" gives empty fields

    static ThirdLoginResult evaluate(const std::string& text);
};
