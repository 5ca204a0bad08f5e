#pragma once

#include <QMap>
#include <QString>

#include "TestHttpsServer.h"

namespace vxtest {

// A fixed test secret: 32 lower-case letters and digits, as the programs expect.
inline const char* kTestAppSecret = "0123456789abcdefghijklmnopqrstuv";

// Writes a settings.ini (section [General]) with the given keys into dir and points
// VXLIVE_SETTINGS at it. Returns the file's path (empty on failure).
QString writeSettings(const QString& dir, const QMap<QString, QString>& values);

// The settings of a program that talks to server: apiBaseUrl=https://localhost:<port>/,
// appSecret=kTestAppSecret, caCertificates=<the test CA>; extra keys are added or override.
QString writeApiSettings(const QString& dir, const TestHttpsServer& server,
                         const QMap<QString, QString>& extra = {});

} // namespace vxtest
