#pragma once

#include <QString>

// The [General] section of "settings.ini" in the working folder (or of the file named by the
// environment variable VXLIVE_SETTINGS), read once on first use. Values are never logged.
class AppSettings
{
public:
    // The value of `key`, or "" when the file or the key is missing (logged once per key).
    static QString value(const QString& key);
    // Forgets what was read, so the next value() reads the file again (tests).
    static void reload();
};
