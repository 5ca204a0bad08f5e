/*
 * Searches and replaces bytes, recognises numbers in text and encodes text for URLs. replaceAll
 * repeats find until it reports -1. numberKind sorts text by its first characters; isNumber then
 * checks the remaining ones against that kind, and toInt64 takes its base from it. toInt64 does no
 * checking itself, so isNumber belongs before it when the text may not be a number.
 */
#include "StringUtil.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace StringUtil {

// Matches are taken left to right without overlap, and inserted text is not searched again:
// replacing "aa" by "b" in "aaa" gives "ba". An empty from matches nothing and leaves text as it
// is.
std::string& replaceAll(std::string& text, const std::string& from, const std::string& to)
{
    int p = find(text, from, 0);
    if (p < 0) {
        return text;
    }
    std::string out;
    out.reserve(text.size());
    size_t last = 0;
    while (p >= 0) {
        out.append(text, last, static_cast<size_t>(p) - last);
        out.append(to);
        last = static_cast<size_t>(p) + from.size();
        p = find(text, from, static_cast<int>(last));
    }
    out.append(text, last, std::string::npos);
    text.swap(out);
    return text;
}

// Knuth-Morris-Pratt search: i never moves back in text, so the time grows with n + m even for
// repetitive input.
int find(const std::string& text, const std::string& pattern, int start)
{
    const size_t m = pattern.size();
    const size_t n = text.size();
    if (start < 0) {
        start = 0;
    }
    if (m == 0 || static_cast<size_t>(start) >= n || m > n) {
        return -1;
    }
    const char* p = pattern.data();
    const char* t = text.data();

    // Prefix table sized to the pattern: short patterns stay on the stack, long ones get the heap
    // (entries are lengths up to m - 1, so any pattern length is handled).
    constexpr size_t kStackEntries = 256;
    size_t stackTable[kStackEntries];
    std::vector<size_t> heapTable;
    size_t* next = stackTable;
    if (m > kStackEntries) {
        heapTable.resize(m);
        next = heapTable.data();
    }
    // next[j] is the length of the longest proper prefix of the pattern that also ends at j;
    // "abab" gives 0, 0, 1, 2.
    next[0] = 0;
    size_t k = 0;
    for (size_t j = 1; j < m; ++j) {
        while (k > 0 && p[k] != p[j]) {
            k = next[k - 1];
        }
        if (p[k] == p[j]) {
            ++k;
        }
        next[j] = k;
    }

    size_t j = 0;
    for (size_t i = static_cast<size_t>(start); i < n; ++i) {
        if (j == 0) {
            // Nothing matched yet: jump straight to the next byte equal to the pattern's first.
            const void* hit = std::memchr(t + i, p[0], n - i);
            if (!hit) {
                return -1;
            }
            i = static_cast<size_t>(static_cast<const char*>(hit) - t);
        }
        // Falls back to the longest prefix that still fits. For "aab" in "aaab", the mismatch at i
        // = 2 lowers j from 2 to 1, and the match is found at 1.
        while (j > 0 && p[j] != t[i]) {
            j = next[j - 1];
        }
        if (p[j] == t[i]) {
            ++j;
            if (j == m) {
                return static_cast<int>(i - m + 1);
            }
        }
    }
    return -1;
}

// Looks at no more than two characters, so "12ab" is Decimal here and is turned down only by
// isNumber. "08" is NotNumber at once.
int numberKind(const std::string& text)
{
    if (text.empty()) {
        return NotNumber;
    }
    if (text[0] == '0') {
        if (text.size() == 1) {
            return Decimal;
        }
        const char c = text[1];
        if (c >= '0' && c <= '7') {
            return Octal;
        }
        if (c == 'x' || c == 'X') {
            return Hexadecimal;
        }
        if (c == '.') {
            return DecimalFraction;
        }
        return NotNumber;
    }
    if (text[0] == '-') {
        return NegativeDecimal;
    }
    return Decimal;
}

bool isNumber(const std::string& text)
{
    int kind = numberKind(text);
    size_t i = 0;
    switch (kind) {
    case NotNumber:
        return false;
    case NegativeDecimal:
        i = 1;
        // After the sign the rest follows the decimal rules, including one point.
        kind = Decimal;
        break;
    case Octal:
        i = 1;
        break;
    case Hexadecimal:
    case DecimalFraction:
        // Skips "0x" or "0."; the point is then already used up, so another one fails.
        i = 2;
        break;
    default:
        break;
    }
    for (; i < text.size(); ++i) {
        const char c = text[i];
        // strtoll stops at a NUL as well, so both functions judge the same part of the text.
        if (c == '\0') {
            break;
        }
        if (c == '.') {
            if (kind != Decimal) {
                return false;
            }
            // The changed kind makes a second point fail: "1.5" passes, "1.2.3" does not.
            kind = DecimalFraction;
        } else if ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) {
            if (kind != Hexadecimal) {
                return false;
            }
        } else if (c >= '0' && c <= '9') {
            if (kind == Octal && c >= '8') {
                return false;
            }
        } else {
            return false;
        }
    }
    return true;
}

long long toInt64(const std::string& text)
{
    const int kind = numberKind(text);
    const int base = kind == Octal ? 8 : (kind == Hexadecimal ? 16 : 10);
    // Conversion stops at the first character that does not fit, so "1.9" gives 1, and values out
    // of range are clamped to the limits of long long.
    return std::strtoll(text.c_str(), nullptr, base);
}

// Works on bytes: a UTF-8 "é" becomes "%C3%A9". A space becomes "+", and a real "+" becomes "%2B",
// so the two stay distinct.
std::string urlEncode(const std::string& text)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (const char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '_' || c == '~' || c == '.') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

} // namespace StringUtil
