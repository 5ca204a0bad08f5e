/*
 * Writes the ini file that a program under test reads and publishes its path through an
 * environment variable. writeApiSettings only assembles the values for a server and leaves the
 * writing to writeSettings.
 */
#include "TestSettings.h"

#include "TestHttpsServer.h"

#include <QDir>
#include <QSettings>

namespace vxtest {

QString writeSettings(const QString& dir, const QMap<QString, QString>& values)
{
    const QString file = QDir(dir).filePath(QStringLiteral("settings.ini"));
    // QSettings merges into an existing file, so keys of an earlier call would survive without
    // this.
    QFile::remove(file);
    {
        QSettings ini(file, QSettings::IniFormat);
        for (auto it = values.cbegin(); it != values.cend(); ++it)
            ini.setValue(it.key(), it.value());
        // Forces the write now, so that status() reports a failed one.
        ini.sync();
        if (ini.status() != QSettings::NoError)
            return {};
    }
    // Reached only after a successful write; on failure the variable keeps its former value.
    qputenv("VXLIVE_SETTINGS", QFile::encodeName(file));
    return file;
}

QString writeApiSettings(const QString& dir, const TestHttpsServer& server,
                         const QMap<QString, QString>& extra)
{
    QMap<QString, QString> values = {
        {QStringLiteral("apiBaseUrl"), server.baseUrl()},
        {QStringLiteral("appSecret"), QString::fromLatin1(kTestAppSecret)},
        {QStringLiteral("caCertificates"), server.pki().caCertFile()},
    };
    // Inserted last, so an extra caCertificates replaces the server's own.
    for (auto it = extra.cbegin(); it != extra.cend(); ++it)
        values.insert(it.key(), it.value());
    return writeSettings(dir, values);
}

} // namespace vxtest
