#pragma once

#include <json/json.h>

#include <map>
#include <string>
#include <vector>

// Typed, lenient access to jsoncpp values. Readers return 0 on success and -1 on failure, never
// throw, and leave their output untouched on failure (collection readers only ever add).
namespace JsonHelper {

int parse(const std::string& text, Json::Value& out);
// Compact one-line text ending with "\n".
std::string toString(const Json::Value& value);

// A string as it is, an integral number as decimal text, any other number as %g-like text.
int getString(const Json::Value& object, const std::string& key, std::string& out);
// An integral number, or a string: numeric text converted (octal "0..", hex "0x.."), other text
// reads as -1 with success.
int getInt64(const Json::Value& object, const std::string& key, long long& out);
// getInt64 cut to its low 32 bits.
int getInt(const Json::Value& object, const std::string& key, int& out);
// The member when it is an object or an array.
int getObject(const Json::Value& object, const std::string& key, Json::Value& out);
// Appends the string and integral elements as text; skips the others.
int getStringArray(const Json::Value& array, std::vector<std::string>& out);
// Inserts string and number members as text; never overwrites a name already in out.
int getStringMap(const Json::Value& object, std::map<std::string, std::string>& out);
// Appends the object elements.
void getObjectArray(const Json::Value& array, std::vector<Json::Value>& out);

} // namespace JsonHelper
