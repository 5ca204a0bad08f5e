#include "GateLogic.h"

#include <QSettings>
#include <QStringList>
#include <QVariant>
#include <QtGlobal>

namespace vxgate {

QString requestAddress(const char16_t* field, std::size_t units)
{
    if (!field)
        return {};
    std::size_t n = 0;
    while (n < units && field[n] != u'\0')
        ++n;
    return QString::fromUtf16(field, int(n));
}

bool isCompletionAddress(const QString& address, const QString& marker)
{
    return !marker.isEmpty() && address.contains(marker);
}

bool isResultText(const QString& text)
{
    return text.size() > 4;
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
    return s;
}

} // namespace vxgate
