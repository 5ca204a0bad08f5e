#pragma once

#include <string>

// Byte-string helpers (no notion of character encoding).
namespace StringUtil {

// Kinds returned by numberKind.
enum NumberKind
{
    NotNumber = 0,
    NegativeDecimal = 1, // begins with "-"
    Decimal = 2,
    Octal = 3,           // "0" followed by 0-7
    Hexadecimal = 4,     // begins with "0x" / "0X"
    DecimalFraction = 5, // begins with "0."
};

// Replaces every occurrence of `from` (left to right, without overlap) in place.
std::string& replaceAll(std::string& text, const std::string& from, const std::string& to);
// Index of the first occurrence of `pattern` at or after `start`, or -1 (Knuth-Morris-Pratt).
// An empty pattern is never found.
int find(const std::string& text, const std::string& pattern, int start = 0);
int numberKind(const std::string& text);
bool isNumber(const std::string& text);
// strtoll in the base of the text's kind (8, 16, else 10); saturates at the 64-bit limits.
long long toInt64(const std::string& text);
// Letters, digits and "-_~." kept, blank to "+", every other byte as "%XX".
std::string urlEncode(const std::string& text);

} // namespace StringUtil
