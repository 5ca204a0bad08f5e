/*
 * Looks up members in jsoncpp values and converts them to strings, integers and containers. The
 * readers of a single member locate it through member(), check its type and report a library
 * exception as -1, the same result as for a missing key. numberText is the one place where numbers
 * become text, so getString, getStringArray and getStringMap format them alike. getInt adds only a
 * narrowing step to getInt64.
 */
#include "JsonHelper.h"

#include "StringUtil.h"

#include <sstream>

namespace JsonHelper {

namespace {

// Text of a number: integral values in decimal, others like a default-formatted double.
// Integral values above the signed 64-bit range are read as unsigned so they never throw.
bool numberText(const Json::Value& v, std::string& out)
{
    // Booleans are refused by name, so true never turns into "1".
    if (!v.isNumeric() || v.isBool()) {
        return false;
    }
    if (v.isIntegral()) {
        // The signed range is tried first, so -5 stays "-5", while 18446744073709551615 fails this
        // test and is printed through the unsigned branch.
        if (v.isInt64()) {
            out = std::to_string(v.asInt64());
        } else if (v.isUInt64()) {
            out = std::to_string(v.asUInt64());
        } else {
            return false;
        }
        return true;
    }
    std::ostringstream s;
    // A default stream keeps six significant digits: 2.5 gives "2.5", but 1234567.5 gives
    // "1.23457e+06".
    s << v.asDouble();
    out = s.str();
    return true;
}

// Text of a string or an integral number (the element rule of string arrays).
bool stringOrIntegralText(const Json::Value& v, std::string& out)
{
    if (v.isString()) {
        out = v.asString();
        return true;
    }
    if (v.isIntegral() && !v.isBool()) {
        return numberText(v, out);
    }
    return false;
}

// The pointer refers into object and is valid only while object lives unchanged. Presence is
// tested before indexing, so nullptr means "no such key", while a member holding JSON null yields
// a real pointer that the callers then refuse by type.
const Json::Value* member(const Json::Value& object, const std::string& key)
{
    if (!object.isObject() || !object.isMember(key)) {
        return nullptr;
    }
    return &object[key];
}

} // namespace

int parse(const std::string& text, Json::Value& out)
{
    try {
        Json::Reader reader;
        return reader.parse(text, out, true) ? 0 : -1;
    } catch (const std::exception&) {
        // The reader throws on nesting deeper than its stack limit.
        return -1;
    }
}

std::string toString(const Json::Value& value)
{
    Json::FastWriter writer;
    return writer.write(value);
}

int getString(const Json::Value& object, const std::string& key, std::string& out)
{
    try {
        const Json::Value* v = member(object, key);
        if (!v) {
            return -1;
        }
        if (v->isString()) {
            out = v->asString();
            return 0;
        }
        // Converted into a local first, so out changes only once there is a result.
        std::string text;
        if (numberText(*v, text)) {
            out = std::move(text);
            return 0;
        }
    } catch (const std::exception&) {
    }
    return -1;
}

int getInt64(const Json::Value& object, const std::string& key, long long& out)
{
    try {
        const Json::Value* v = member(object, key);
        if (!v) {
            return -1;
        }
        if (v->isString()) {
            const std::string s = v->asString();
            // "0x1F" gives 31 and "017" gives 15, while "abc" stores -1 and still returns 0, so a
            // caller cannot tell it from the text "-1".
            out = StringUtil::isNumber(s) ? StringUtil::toInt64(s) : -1;
            return 0;
        }
        if (v->isIntegral() && !v->isBool() && v->isInt64()) {
            out = v->asInt64();
            return 0;
        }
    } catch (const std::exception&) {
    }
    return -1;
}

int getInt(const Json::Value& object, const std::string& key, int& out)
{
    long long value = 0;
    if (getInt64(object, key, value) != 0) {
        return -1;
    }
    // The unsigned casts keep the low 32 bits: 4294967297 becomes 1 and 4294967295 becomes -1.
    out = static_cast<int>(static_cast<unsigned int>(static_cast<unsigned long long>(value)));
    return 0;
}

int getObject(const Json::Value& object, const std::string& key, Json::Value& out)
{
    try {
        const Json::Value* v = member(object, key);
        if (!v || !(v->isObject() || v->isArray())) {
            return -1;
        }
        // A deep copy, so out does not depend on object afterwards.
        out = *v;
        return 0;
    } catch (const std::exception&) {
    }
    return -1;
}

// Positions in out need not match those in array: ["a", 7, 2.5, true] appends "a" and "7".
int getStringArray(const Json::Value& array, std::vector<std::string>& out)
{
    if (!array.isArray()) {
        return -1;
    }
    for (Json::ArrayIndex i = 0; i < array.size(); ++i) {
        try {
            std::string text;
            if (stringOrIntegralText(array[i], text)) {
                out.push_back(std::move(text));
            }
        } catch (const std::exception&) {
            // An element that cannot be read or stored is skipped.
        }
    }
    return 0;
}

int getStringMap(const Json::Value& object, std::map<std::string, std::string>& out)
{
    if (!object.isObject()) {
        return -1;
    }
    for (auto it = object.begin(); it != object.end(); ++it) {
        try {
            const Json::Value& v = *it;
            std::string text;
            if (v.isString()) {
                text = v.asString();
            } else if (!numberText(v, text)) {
                continue;
            }
            // emplace leaves an existing entry alone, so values the caller put in out beforehand
            // win.
            out.emplace(it.name(), std::move(text));
        } catch (const std::exception&) {
        }
    }
    return 0;
}

// A value that is not an array adds nothing, just like an empty array.
void getObjectArray(const Json::Value& array, std::vector<Json::Value>& out)
{
    if (!array.isArray()) {
        return;
    }
    for (Json::ArrayIndex i = 0; i < array.size(); ++i) {
        if (array[i].isObject()) {
            out.push_back(array[i]);
        }
    }
}

} // namespace JsonHelper
