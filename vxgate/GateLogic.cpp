/*
 * Judges finished pages and reads the settings that judgement needs. The script from
 * readPageScript() yields a three-element answer, which completionResult() puts through the
 * address and length tests before any text is handed back. The marker from GateSettings::load()
 * reaches both that address test and caHosts() through the same markerUrl() parse, so the two
 * agree on its host. The functions keep no state between calls; what varies comes from arguments,
 * the environment and the settings file.
 */
#include "GateLogic.h"

#include <QSettings>
#include <QStringList>
#include <QUrl>
#include <QVariant>
#include <QtGlobal>

namespace vxgate {

namespace {

const QString kHttps = QStringLiteral("https");

// The marker is a host (with an optional port) followed by a path; the page is expected on it
// over https.
QUrl markerUrl(const QString& marker)
{
    // An empty marker becomes an invalid QUrl, which isCompletionAddress() refuses and caHosts()
    // leaves out.
    if (marker.isEmpty())
        return {};
    return QUrl(QStringLiteral("https://") + marker, QUrl::StrictMode);
}

} // namespace

QString requestAddress(const char16_t* field, std::size_t units)
{
    if (!field)
        return {};
    std::size_t n = 0;
    // The bound is tested before the unit is read, so a full field of 256 units ends at n = 256
    // without touching the unit after it.
    while (n < units && field[n] != u'\0')
        ++n;
    return QString::fromUtf16(field, int(n));
}

bool isCompletionAddress(const QString& address, const QString& marker)
{
    const QUrl expected = markerUrl(marker);
    const QUrl url(address, QUrl::StrictMode);
    if (!expected.isValid() || expected.host().isEmpty() || !url.isValid())
        return false;
    return url.scheme() == kHttps && url.host() == expected.host() &&
           url.port(443) == expected.port(443) && url.path() == expected.path();
}

bool isResultText(const QString& text)
{
    return text.size() > 4;
}

QString readPageScript()
{
    return QStringLiteral("(function() {"
                          "  var e = document.documentElement;"
                          "  return [String(location.href),"
                          "          e && typeof e.outerText === 'string' ? e.outerText : null,"
                          "          typeof document.cookie === 'string' ? document.cookie : null];"
                          "})()");
}

std::optional<PageResult> completionResult(const QVariant& answer, const QString& marker)
{
    const QVariantList list = answer.toList();
    // toList() gives an empty list for an answer of another type, so list.at() below is reached
    // only with three elements.
    if (answer.type() != QVariant::List || list.size() != 3)
        return std::nullopt;
    // A null from the script is not a String, so a missing text or cookie refuses the whole
    // answer; an empty cookie string still passes.
    for (const QVariant& v : list)
        if (v.type() != QVariant::String)
            return std::nullopt;
    // The address of the very document whose texts were read: the page may have moved on since
    // it reported its load.
    if (!isCompletionAddress(list.at(0).toString(), marker) || !isResultText(list.at(1).toString()))
        return std::nullopt;
    return PageResult{list.at(1).toString(), list.at(2).toString()};
}

bool followsNewWindow(const QString& address, bool openedByTopPage)
{
    // A relative or malformed address has no scheme after the strict parse and is refused.
    return openedByTopPage && QUrl(address, QUrl::StrictMode).scheme() == kHttps;
}

QString vxliveLogDir()
{
    const QString base = qEnvironmentVariableIsSet("XDG_CONFIG_HOME")
                             ? qEnvironmentVariable("XDG_CONFIG_HOME")
                             : qEnvironmentVariable("HOME") + QStringLiteral("/.config");
    return base + QStringLiteral("/VXLive/logs");
}

GateSettings GateSettings::load()
{
    const QString path = qEnvironmentVariableIsEmpty("VXLIVE_SETTINGS")
                             ? QStringLiteral("settings.ini")
                             : qEnvironmentVariable("VXLIVE_SETTINGS");
    QSettings ini(path, QSettings::IniFormat);
    ini.setIniCodec("UTF-8");
    auto text = [&](const char* key) {
        const QVariant v = ini.value(QLatin1String(key));
        if (!v.isValid())
            qWarning("VXGate: setting %s missing in %s", key, qPrintable(path));
        // An unquoted value with commas comes back as a list; the setting is the whole text.
        return v.type() == QVariant::StringList ? v.toStringList().join(',') : v.toString();
    };
    GateSettings s;
    s.loginCompleteMarker = text("loginCompleteMarker");
    s.caCertificates = ini.value(QStringLiteral("caCertificates")).toString();
    s.apiBaseUrl = ini.value(QStringLiteral("apiBaseUrl")).toString();
    s.siteBaseUrl = ini.value(QStringLiteral("siteBaseUrl")).toString();
    return s;
}

QStringList GateSettings::caHosts() const
{
    QStringList hosts;
    for (const QUrl& url : {QUrl(apiBaseUrl, QUrl::StrictMode), QUrl(siteBaseUrl, QUrl::StrictMode),
                            markerUrl(loginCompleteMarker)}) {
        // Ports and paths are dropped here, so two settings on one host give one entry.
        const QString host = url.isValid() ? url.host() : QString();
        if (!host.isEmpty() && !hosts.contains(host))
            hosts << host;
    }
    return hosts;
}

} // namespace vxgate
