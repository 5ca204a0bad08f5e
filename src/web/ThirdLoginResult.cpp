/*
 * Sorts the text of a finished web sign-in page into one Kind, returning at the first step that
 * fails.
 */
#include "ThirdLoginResult.h"

#include "JsonHelper.h"

ThirdLoginResult ThirdLoginResult::evaluate(const std::string& text)
{
    ThirdLoginResult r;
    if (text.empty())
        return r;
    // In the text ok {"code":200} end, first is 3 and last is 14, so the span is 14 - 3 + 1 = 12
    // characters long.
    const std::size_t first = text.find('{');
    const std::size_t last = text.rfind('}');
    if (first == std::string::npos || last == std::string::npos) {
        r.kind = Kind::NoJson;
        return r;
    }
    // A last "}" before the first "{" leaves the rest of the text from that "{", which then
    // fails to parse.
    r.jsonText = last > first ? text.substr(first, last - first + 1) : text.substr(first);

    Json::Value root;
    if (JsonHelper::parse(r.jsonText, root) != 0) {
        r.kind = Kind::BadJson;
        return r;
    }
    // A missing code leaves r.code at 0, so such a reply counts as Refused.
    JsonHelper::getInt(root, "code", r.code);
    if (r.code != 200) {
        JsonHelper::getString(root, "msg", r.msg);
        r.kind = Kind::Refused;
        return r;
    }
    Json::Value data;
    JsonHelper::getObject(root, "data", data);
    r.info = LoginUserInfo(data);
    r.kind = Kind::SignedIn;
    return r;
}
