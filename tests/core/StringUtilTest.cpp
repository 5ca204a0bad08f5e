/*
 * Checks the string helpers and two small system helpers, mostly with tables of edge cases. The
 * search function is also compared with std::string::find on generated texts, using fixed seeds so
 * that failures repeat. Where the two differ by design, as for an empty pattern, the tables fix
 * the result and the random tests avoid the case.
 */
#include "StringUtil.h"
#include "SystemUtil.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <sys/utsname.h>

namespace {

TEST(StringUtilReplaceAll, Cases)
{
    struct Case
    {
        std::string text, from, to, expected;
    };
    // Matches are taken from left to right without overlap, so "aaa" with "aa" replaced gives
    // "ba". An empty search text changes nothing.
    const Case cases[] = {
        {"C:\\a\\b\\", "\\", "/", "C:/a/b/"},
        {"no separators", "\\", "/", "no separators"},
        {"aaa", "aa", "b", "ba"},
        {"abc", "", "x", "abc"},
        {"xyx", "x", "xx", "xxyxx"}, // inserted text is not searched again
        {"abab", "ab", "", ""},
        {"", "a", "b", ""},
    };
    for (const auto& c : cases) {
        std::string text = c.text;
        std::string& r = StringUtil::replaceAll(text, c.from, c.to);
        // The text is changed in place and the returned reference is the argument itself, so calls
        // can be chained.
        EXPECT_EQ(&r, &text);
        EXPECT_EQ(text, c.expected) << c.text << " / " << c.from;
    }
}

TEST(StringUtilFind, Cases)
{
    struct Case
    {
        std::string text, pattern;
        int start, expected;
    };
    // A negative start counts as 0, and a start at or past the end finds nothing. An empty pattern
    // gives -1, where std::string::find would give 0. In "abababca" the match at 2 overlaps a
    // failed attempt at 0, so the search must fall back by part of the pattern and not skip all it
    // has read.
    const Case cases[] = {
        {"hello world", "world", 0, 6},
        {"hello world", "o", 5, 7},
        {"hello world", "o", 8, -1},
        {"hello", "", 0, -1},
        {"hello", "h", 5, -1},
        {"hello", "h", 99, -1},
        {"hello", "h", -3, 0},
        {"aaaab", "aaab", 0, 1},
        {"abababca", "ababca", 0, 2},
        {"Hello", "hello", 0, -1},
        {std::string("a\0b\0c", 5), std::string("\0c", 2), 0, 3},
        {"ab", "abc", 0, -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StringUtil::find(c.text, c.pattern, c.start), c.expected)
            << c.text << " / " << c.pattern << " @" << c.start;
    }
}

TEST(StringUtilFind, PatternsLongerThanAByteTableAgreeWithStdFind)
{
    // Periodic patterns give prefix-table entries far above 127.
    std::mt19937 rng(7);
    // The lengths lie on both sides of 128 and 256, where a table entry held in one byte would
    // overflow.
    for (size_t m : {127u, 128u, 129u, 200u, 255u, 256u, 257u, 1000u, 5000u}) {
        std::string pattern(m, 'a');
        pattern.back() = 'b';
        // The pattern's only b sits at its end, so the first match is at 3 * m, after a long run
        // of near matches. Starting one position later must find nothing.
        std::string text = std::string(3 * m, 'a') + pattern + std::string(m, 'a');
        EXPECT_EQ(StringUtil::find(text, pattern, 0), static_cast<int>(text.find(pattern))) << m;
        EXPECT_EQ(StringUtil::find(text, pattern, static_cast<int>(3 * m) + 1), -1) << m;
        // Random texts over a tiny alphabet, with the pattern's own prefix structure.
        std::string alpha(m, 'a');
        for (auto& ch : alpha) {
            ch = static_cast<char>('a' + rng() % 2);
        }
        std::string t2;
        for (int i = 0; i < 20; ++i) {
            // Adds a true prefix of the pattern each time, and the whole pattern in about one case
            // of four, so there are many partial matches beside the real ones.
            t2 += alpha.substr(0, rng() % m) + (rng() % 4 == 0 ? alpha : std::string());
        }
        for (int s = 0; s < static_cast<int>(t2.size()); s += 97) {
            const size_t want = t2.find(alpha, s);
            EXPECT_EQ(StringUtil::find(t2, alpha, s),
                      want == std::string::npos ? -1 : static_cast<int>(want));
        }
    }
}

TEST(StringUtilFind, RandomAgreementWithStdFind)
{
    std::mt19937 rng(11);
    for (int round = 0; round < 2000; ++round) {
        // Patterns have at least one character, because the two functions disagree on empty ones.
        // Starts go up to 61 while texts have at most 59 characters, so starts past the end are
        // covered.
        std::string text(rng() % 60, 'a'), pattern(1 + rng() % 6, 'a');
        for (auto& ch : text) {
            ch = static_cast<char>('a' + rng() % 3);
        }
        for (auto& ch : pattern) {
            ch = static_cast<char>('a' + rng() % 3);
        }
        const int start = static_cast<int>(rng() % 62);
        const size_t want =
            start < static_cast<int>(text.size()) ? text.find(pattern, start) : std::string::npos;
        ASSERT_EQ(StringUtil::find(text, pattern, start),
                  want == std::string::npos ? -1 : static_cast<int>(want))
            << text << " / " << pattern << " @" << start;
    }
}

TEST(StringUtilNumbers, KindIsNumberAndToInt64)
{
    struct Case
    {
        std::string text;
        int kind;
        bool isNumber;
        long long value;
    };
    // The kind depends on the first characters only: 1 for a leading minus, 3 for 0 and an octal
    // digit, 4 for 0x, 5 for "0.", 0 for empty text or "08", otherwise 2. So "017" is octal, 1 * 8
    // + 7 = 15, while "-017" is decimal. Values too large for 64 bits stop at the limit.
    const Case cases[] = {
        {"0", 2, true, 0},
        {"-", 1, true, 0},
        {".", 2, true, 0},
        {"12.", 2, true, 12},
        {"-.5", 1, true, 0},
        {"0.5", 5, true, 0},
        {"017", 3, true, 15},
        {"-017", 1, true, -17},
        {"0x1A", 4, true, 26},
        {"0X", 4, true, 0},
        {"0xff", 4, true, 255},
        {"3.9", 2, true, 3},
        {"200", 2, true, 200},
        {"-42", 1, true, -42},
        {"99999999999999999999", 2, true, 9223372036854775807LL},
        {"-99999999999999999999", 1, true, (-9223372036854775807LL - 1)},
        {"", 0, false, 0},
        {"08", 0, false, 8},
        {"018", 3, false, 1},
        {"00.5", 3, false, 0},
        {"1.2.3", 2, false, 1},
        {"0x1.5", 4, false, 1},
        {"-0x1A", 1, false, 0},
        {"+5", 2, false, 5},
        {" 5", 2, false, 5},
        {"1e5", 2, false, 1},
        {"12abc", 2, false, 12},
        {"abc", 2, false, 0},
        {"1a", 2, false, 1},
        {"0xg", 4, false, 0},
        {"1\xc3\xa9", 2, false, 1},
        {std::string("12\0ab", 5), 2, true, 12}, // a NUL ends the check
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(StringUtil::numberKind(c.text), c.kind);
        EXPECT_EQ(StringUtil::isNumber(c.text), c.isNumber);
        // Text that is no number still gives the value of its leading digits, 12 for "12abc", so
        // isNumber has to be asked separately.
        EXPECT_EQ(StringUtil::toInt64(c.text), c.value);
    }
}

TEST(StringUtilUrlEncode, Cases)
{
    struct Case
    {
        std::string text, expected;
    };
    // A space becomes a plus sign, so a real plus must be escaped as %2B. Bytes outside ASCII are
    // escaped one by one, which turns one three-byte UTF-8 character into three groups.
    const Case cases[] = {
        {"a b=c&d", "a+b%3Dc%26d"},
        {"~x-y_z.", "~x-y_z."},
        {"AZaz09", "AZaz09"},
        {"\xe4\xb8\xad", "%E4%B8%AD"},
        {"/?:+%", "%2F%3F%3A%2B%25"},
        {std::string("\0\x7f\xff", 3), "%00%7F%FF"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StringUtil::urlEncode(c.text), c.expected) << c.text;
    }
}

TEST(SystemUtil, KernelReleasePacksMajorAndMinor)
{
    struct
    {
        const char* release;
        int packed;
    } cases[] = {
        {"6.1.0-13-amd64", 0x0601},
        {"5.15.90.1-microsoft-standard-WSL2", 0x050F},
        {"10.2", 0x0A02},
        {"4", 0x0400},
        {"", 0},
        {"rolling", 0},
        {nullptr, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(packKernelRelease(c.release), c.packed) << (c.release ? c.release : "(null)");
    // This machine's kernel, from uname, and the same value on every call.
    struct utsname info = {};
    ASSERT_EQ(uname(&info), 0);
    EXPECT_EQ(getWindowsVersion(), packKernelRelease(info.release));
    // Rules out the 0 that stands for an unreadable release.
    EXPECT_GT(getWindowsVersion(), 0x0200);
    EXPECT_EQ(getWindowsVersion(), getWindowsVersion());
}

TEST(SystemUtil, RandomStaysInRange)
{
    for (int i = 0; i < 5000; ++i) {
        const int r = getRandom(10, 10000);
        ASSERT_GE(r, 10);
        // The upper bound itself is never returned.
        ASSERT_LT(r, 10000);
    }
    for (int i = 0; i < 5000; ++i) {
        const int r = getRandom(-100, 100000);
        ASSERT_GE(r, -100);
        // One draw adds at most 32767 to the lower bound, so this wide range is not covered in
        // full: the highest possible result is 32667.
        ASSERT_LE(r, -100 + 32767);
    }
    // An empty range returns its lower bound.
    EXPECT_EQ(getRandom(5, 5), 5);
}

} // namespace
