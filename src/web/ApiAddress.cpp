/*
 * Compares addresses by parsed scheme, host and port, not by text prefix; path and query play no
 * part.
 */
#include "ApiAddress.h"

#include "ApiConstants.h"
#include "AppSettings.h"

#include <QString>
#include <QUrl>

namespace ApiAddress {

namespace {

QUrl parse(const std::string& address)
{
    return QUrl(QString::fromStdString(address), QUrl::TolerantMode);
}

bool isHttps(const QUrl& url)
{
    return url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty();
}

} // namespace

// A base without a port matches a url with port 443 but not one with 8443. If either side is empty
// or not https, the answer is false.
bool sameHttpsOrigin(const std::string& url, const std::string& base)
{
    const QUrl target = parse(url);
    const QUrl origin = parse(base);
    if (!isHttps(target) || !isHttps(origin))
        return false;
    // QUrl keeps host names in lower case; an absent port is the scheme's own.
    return target.host() == origin.host() && target.port(443) == origin.port(443);
}

bool apiBaseIsHttps()
{
    return isHttps(parse(ApiConstants::API_BASE_URL()));
}

bool isApiAddress(const std::string& url)
{
    return sameHttpsOrigin(url, ApiConstants::API_BASE_URL());
}

// With "siteBaseUrl" empty or not https, the second test fails and just the API host is accepted.
bool isRoomPageAddress(const std::string& url)
{
    return isApiAddress(url) ||
           sameHttpsOrigin(url, AppSettings::value(QStringLiteral("siteBaseUrl")).toStdString());
}

} // namespace ApiAddress
