/*
 * Pins down how JsonHelper parses JSON text, writes it back, and reads members with lenient type
 * conversion. A test usually builds its input with parsed(), calls one getter, then checks both
 * the return code (0 or -1) and the output argument. Outputs are preset to marker values such as
 * -777, "keep" or 42, so a failed read that still writes to its output shows up. The table tests
 * run one object through many keys, which puts the accepted and refused JSON types side by side.
 */
#include "JsonHelper.h"

#include <gtest/gtest.h>

#include <string>

namespace {

Json::Value parsed(const std::string& text)
{
    // A non-fatal check is used because gtest's ASSERT macros work only in functions returning
    // void. On a parse failure the caller still gets v and the test goes on, with the text in the
    // failure message.
    Json::Value v;
    EXPECT_EQ(JsonHelper::parse(text, v), 0) << text;
    return v;
}

TEST(JsonHelperParse, GoodBadAndTooDeep)
{
    Json::Value v;
    EXPECT_EQ(JsonHelper::parse(R"({"a":1, /* note */ "b":[true,null]})", v), 0);
    EXPECT_EQ(v["a"].asInt(), 1);
    Json::Value untouched(7);
    EXPECT_EQ(JsonHelper::parse("{\"a\":", untouched), -1);
    EXPECT_EQ(JsonHelper::parse("", v), -1);
    // Nesting beyond the reader's stack limit is a syntax error, not a crash or exception.
    EXPECT_EQ(JsonHelper::parse(std::string(100000, '['), v), -1);
}

TEST(JsonHelperToString, CompactWithLineFeed)
{
    EXPECT_EQ(JsonHelper::toString(Json::Value(Json::objectValue)), "{}\n");
    // Members come out ordered by name, since jsoncpp keeps objects sorted, so "a" precedes "b"
    // although the input has them the other way round.
    EXPECT_EQ(JsonHelper::toString(parsed(R"({ "b" : [1, "x"], "a" : null })")),
              "{\"a\":null,\"b\":[1,\"x\"]}\n");
}

TEST(JsonHelperGetInt, LenientReadsTable)
{
    const Json::Value obj = parsed(R"({
        "int": 200, "str": "200", "hex": "0x1A", "oct": "017", "abc": "abc", "empty": "",
        "mixed": "12abc", "frac": "3.9", "real3": 3.0, "real25": 2.5, "wrap": 4294967297,
        "neg": -5, "bool": true, "null": null, "arr": [1], "obj": {}, "big": "99999999999999999999",
        "huge": 18446744073709551615, "hugeReal": 1.0e19, "tooBigReal": 1.0e20
    })");
    struct Case
    {
        const char* key;
        int result;
        long long value64; // -777 when left untouched
        int value32;
    };
    // The 32-bit getter keeps the low half of the 64-bit result: 4294967297 is 2^32 + 1 and reads
    // as 1, and the clamped maximum for "big" has all low bits set and reads as -1. Text that is
    // no number succeeds with -1, so that value alone does not show a failure. A fraction is
    // dropped from text ("3.9" gives 3) but refused in a JSON real (2.5), while 3.0 counts as
    // whole.
    const Case cases[] = {
        {"int", 0, 200, 200},
        {"str", 0, 200, 200},
        {"hex", 0, 26, 26},
        {"oct", 0, 15, 15},
        {"abc", 0, -1, -1},
        {"empty", 0, -1, -1},
        {"mixed", 0, -1, -1},
        {"frac", 0, 3, 3},
        {"real3", 0, 3, 3},
        {"real25", -1, -777, -777},
        {"wrap", 0, 4294967297LL, 1},
        {"neg", 0, -5, -5},
        {"bool", -1, -777, -777},
        {"null", -1, -777, -777},
        {"arr", -1, -777, -777},
        {"obj", -1, -777, -777},
        {"missing", -1, -777, -777},
        {"big", 0, 9223372036854775807LL, -1},
        {"huge", -1, -777, -777},
        {"hugeReal", -1, -777, -777},
        {"tooBigReal", -1, -777, -777},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        long long v64 = -777;
        int v32 = -777;
        EXPECT_EQ(JsonHelper::getInt64(obj, c.key, v64), c.result);
        EXPECT_EQ(JsonHelper::getInt(obj, c.key, v32), c.result);
        EXPECT_EQ(v64, c.value64);
        EXPECT_EQ(v32, c.value32);
    }
    // A parent that is an array or a plain string is refused like a missing key, and v keeps its
    // 9.
    long long v = 9;
    EXPECT_EQ(JsonHelper::getInt64(Json::Value(Json::arrayValue), "a", v), -1);
    EXPECT_EQ(JsonHelper::getInt64(Json::Value("text"), "a", v), -1);
    EXPECT_EQ(v, 9);
}

TEST(JsonHelperGetString, Table)
{
    const Json::Value obj = parsed(R"({
        "s": "text", "i": 5, "neg": -12, "r": 2.5, "big": 1234567.5, "tiny": 0.0000001,
        "t": true, "n": null, "a": [], "o": {}, "huge": 18446744073709551615, "hugeReal": 1.0e19,
        "whole": 3.0
    })");
    struct Case
    {
        const char* key;
        int result;
        const char* text;
    };
    // Fractional reals print with six significant digits, so 1234567.5 becomes 1.23457e+06. Whole
    // reals print as integers, even 1.0e19, which is above the signed 64-bit range but below 2^64.
    // Booleans, null and containers fail.
    const Case cases[] = {
        {"s", 0, "text"},
        {"i", 0, "5"},
        {"neg", 0, "-12"},
        {"r", 0, "2.5"},
        {"big", 0, "1.23457e+06"},
        {"tiny", 0, "1e-07"},
        {"whole", 0, "3"},
        {"huge", 0, "18446744073709551615"},
        {"hugeReal", 0, "10000000000000000000"},
        {"t", -1, "keep"},
        {"n", -1, "keep"},
        {"a", -1, "keep"},
        {"o", -1, "keep"},
        {"missing", -1, "keep"},
    };
    for (const auto& c : cases) {
        std::string out = "keep";
        EXPECT_EQ(JsonHelper::getString(obj, c.key, out), c.result) << c.key;
        EXPECT_EQ(out, c.text) << c.key;
    }
}

TEST(JsonHelperGetObject, ObjectsAndArraysOnly)
{
    const Json::Value obj = parsed(R"({"o":{"x":1},"a":[1,2],"s":"x","n":null})");
    Json::Value out(42);
    EXPECT_EQ(JsonHelper::getObject(obj, "o", out), 0);
    EXPECT_EQ(out["x"].asInt(), 1);
    // The same output is reused, so the array must replace the object read before it.
    EXPECT_EQ(JsonHelper::getObject(obj, "a", out), 0);
    EXPECT_EQ(out.size(), 2u);
    // One value goes through all four failing reads and is checked once at the end.
    Json::Value keep(42);
    EXPECT_EQ(JsonHelper::getObject(obj, "s", keep), -1);
    EXPECT_EQ(JsonHelper::getObject(obj, "n", keep), -1);
    EXPECT_EQ(JsonHelper::getObject(obj, "missing", keep), -1);
    EXPECT_EQ(JsonHelper::getObject(Json::Value(3), "o", keep), -1);
    EXPECT_EQ(keep.asInt(), 42);
}

TEST(JsonHelperGetStringArray, AppendsStringsAndIntegrals)
{
    std::vector<std::string> out{"old"};
    EXPECT_EQ(
        JsonHelper::getStringArray(
            parsed(R"(["a", 1, 2.5, true, null, {}, [], 3.0, -4, 18446744073709551615])"), out),
        0);
    // Results go after what the vector already held. Elements that are neither strings nor whole
    // numbers are skipped without failing the call, so 2.5 is dropped while 3.0 becomes "3".
    EXPECT_EQ(out, (std::vector<std::string>{"old", "a", "1", "3", "-4", "18446744073709551615"}));
    EXPECT_EQ(JsonHelper::getStringArray(parsed(R"({"a":"b"})"), out), -1);
    EXPECT_EQ(out.size(), 6u);
}

TEST(JsonHelperGetStringMap, InsertsWithoutOverwriting)
{
    std::map<std::string, std::string> out{{"a", "y"}};
    EXPECT_EQ(JsonHelper::getStringMap(
                  parsed(R"({"a":"x","b":7,"c":0.5,"d":[1],"e":true,"f":null,"g":{}})"), out),
              0);
    // A key already in the map wins, so "a" stays "y". Unlike the array reader, this one accepts
    // fractions: 0.5 is stored as "0.5".
    EXPECT_EQ(out, (std::map<std::string, std::string>{{"a", "y"}, {"b", "7"}, {"c", "0.5"}}));
    EXPECT_EQ(JsonHelper::getStringMap(parsed("[1]"), out), -1);
    EXPECT_EQ(out.size(), 3u);
}

TEST(JsonHelperGetObjectArray, ObjectElementsOnly)
{
    std::vector<Json::Value> out;
    JsonHelper::getObjectArray(parsed(R"([{"a":1}, 2, "x", [], {"b":2}, null])"), out);
    // Must be fatal, because the lines below index into the vector.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0]["a"].asInt(), 1);
    EXPECT_EQ(out[1]["b"].asInt(), 2);
    // A parent that is an object, not an array, adds nothing and leaves the two earlier elements
    // in place.
    JsonHelper::getObjectArray(parsed(R"({"a":{}})"), out);
    EXPECT_EQ(out.size(), 2u);
}

} // namespace
