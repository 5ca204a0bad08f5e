/*
 * Computes the MD5 signature of a parameter set and compares two signatures without stopping at
 * the first differing byte.
 */
#include "WireSign.h"

#include <QByteArray>
#include <QCryptographicHash>

namespace devplatform {

namespace {
std::string urlEncode(const std::string& text)
{
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // The unsigned type keeps both table indexes in 0 to 15 for bytes above 127: 0xE4 gives "%E4".
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '_' || c == '~' || c == '.') {
            out += char(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}
} // namespace

std::string expectedSign(std::map<std::string, std::string> params, const std::string& appSecret)
{
    params.erase("sign");
    params["appSecret"] = appSecret;
    std::string joined;
    // The map keeps its keys sorted, so the secret lands among the others: b=2, a=1 and secret s
    // join to "a=1&appSecret=s&b=2".
    for (const auto& [key, value] : params)
        joined += (joined.empty() ? "" : "&") + key + "=" + value;
    return QCryptographicHash::hash(QByteArray::fromStdString(urlEncode(joined)),
                                    QCryptographicHash::Md5)
        .toHex()
        .toStdString();
}

bool signMatches(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    unsigned char diff = 0;
    // Differences pile up in diff, so every byte is visited wherever the first mismatch is.
    for (size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

} // namespace devplatform
