#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>
#include <string>
#include <vector>

// The program's log files: the zip that goes to the platform, and the expiry of old files.
namespace LogFiles {

// A file last modified this many seconds ago or earlier is deleted at start.
constexpr int64_t kExpirySeconds = 604800;

// Zips files (stored by file name) into archive, replacing an older archive. True when the
// archive exists afterwards.
bool compress(const QString& archive, const QStringList& files);

// Deletes the files of folder (not its subfolders) last modified kExpirySeconds or more before
// now, oldest first; returns the paths it tried to delete.
std::vector<std::string> removeExpired(const std::string& folder, int64_t now);

} // namespace LogFiles
