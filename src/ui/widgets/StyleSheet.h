#pragma once

#include <QString>

// Reads the whole file as UTF-8 and makes it the application's style sheet; a missing or
// unreadable file gives an empty style sheet.
void loadStyleSheet(const QString& fileName);
