/*
 * Zips log files and deletes expired ones, using only the arguments it is given; the caller
 * supplies the current time.
 */
#include "LogFiles.h"

#include "BleLog.h"
#include "PathManager.h"

#include <JlCompress.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace LogFiles {

bool compress(const QString& archive, const QStringList& files)
{
    JlCompress::compressFiles(archive, files);
    return QFileInfo::exists(archive);
}

std::vector<std::string> removeExpired(const std::string& folder, int64_t now)
{
    std::vector<std::string> removed;
    QDir dir(QString::fromUtf8(folder.c_str()));
    // Time sorting alone puts the newest first; Reversed makes it oldest first.
    dir.setSorting(QDir::Time | QDir::Reversed);
    const QFileInfoList entries = dir.entryInfoList();
    for (const QFileInfo& entry : entries) {
        const int64_t age = now - entry.lastModified().toSecsSinceEpoch();
        // An age of exactly 604800 seconds (7 days) expires. A modification time in the future
        // gives a negative age and is kept.
        if (age < kExpirySeconds)
            continue;
        const QString path = pathJoin(entry.absolutePath(), entry.fileName());
        // A folder entry stays; QFile::remove refuses it.
        if (!entry.isDir())
            QFile::remove(path);
        LOG_INFO("expire log file=%s", path.toUtf8().constData());
        removed.push_back(path.toStdString());
    }
    return removed;
}

} // namespace LogFiles
