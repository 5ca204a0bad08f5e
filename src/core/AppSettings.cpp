/*
 * Serves settings from a table in memory that the first lookup fills from an ini file. One mutex
 * guards the table, the loaded flag and the keys already reported missing, and load relies on its
 * caller holding it. A reload only empties the store; the next lookup reads the file.
 */
#include "AppSettings.h"

#include "BleLog.h"

#include <QHash>
#include <QSet>
#include <QSettings>
#include <QStringList>
#include <QVariant>

#include <cstdlib>
#include <mutex>

namespace {

struct SettingsStore
{
    std::mutex mutex;
    bool loaded = false;
    QString path;
    QHash<QString, QString> values;
    QSet<QString> warned;
};

SettingsStore& store()
{
    static SettingsStore s;
    return s;
}

void load(SettingsStore& s)
{
    const char* env = std::getenv("VXLIVE_SETTINGS");
    // An empty variable counts as unset.
    s.path = (env && *env) ? QString::fromLocal8Bit(env) : QStringLiteral("settings.ini");
    QSettings ini(s.path, QSettings::IniFormat);
    ini.setIniCodec("UTF-8");
    // QSettings keeps the [General] section's keys at the top level.
    for (const QString& key : ini.childKeys()) {
        const QVariant v = ini.value(key);
        // An unquoted value with commas comes back as a list; the setting is the whole text.
        s.values.insert(key, v.type() == QVariant::StringList ? v.toStringList().join(',')
                                                              : v.toString());
    }
    // Set even if the file is missing, so it is not tried again until reload.
    s.loaded = true;
}

} // namespace

QString AppSettings::value(const QString& key)
{
    SettingsStore& s = store();
    bool warn = false;
    QString result;
    QString path;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (!s.loaded) {
            load(s);
        }
        auto it = s.values.constFind(key);
        if (it != s.values.constEnd()) {
            result = it.value();
        } else if (!s.warned.contains(key)) {
            s.warned.insert(key);
            warn = true;
            path = s.path;
        }
    }
    // Logged after the lock is released, so the settings mutex is not held during log output.
    if (warn) {
        LOG_WARN("setting %s missing in %s", key.toUtf8().constData(), path.toUtf8().constData());
    }
    return result;
}

void AppSettings::reload()
{
    SettingsStore& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.loaded = false;
    s.values.clear();
    s.warned.clear();
}
