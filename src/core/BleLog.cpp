/*
 * Formats each log record in one shared buffer and sends it to a file or standard output. The
 * level methods filter by minLevel and pass their arguments to write, which holds the mutex from
 * formatting to flush so that records from different threads do not mix. Call setLogDir before
 * setFileOutput: the first fixes the path, the second opens it, and until a file is open the lines
 * in between are dropped.
 */
#include "BleLog.h"

#include <QDateTime>
#include <QDir>
#include <QFile>

#include <cstdio>

BleLog* gLogger = new BleLog();

namespace {

const char* levelWord(int level)
{
    switch (level) {
    case BleLog::Verbose:
        return "verbose";
    case BleLog::Info:
        return "info";
    case BleLog::Trace:
        return "trace";
    case BleLog::Warn:
        return "warn";
    case BleLog::Error:
        return "error";
    default:
        return "";
    }
}

} // namespace

BleLog::BleLog() : buffer(new char[kBufferSize]) {}

BleLog::~BleLog()
{
    delete logFile;
    delete[] buffer;
}

// Generates the body of one level method. With minLevel at 4, verbose (1) and info (2) return
// early while trace (4) is still written.
#define VX_BLELOG_LEVEL_OP(name, level)                                                            \
    void BleLog::name(const char* file, int line, const char* method, const char* tag,             \
                      const char* format, ...)                                                     \
    {                                                                                              \
        if (minLevel > (level)) {                                                                  \
            return;                                                                                \
        }                                                                                          \
        va_list args;                                                                              \
        va_start(args, format);                                                                    \
        write(level, file, line, method, tag, format, args);                                       \
        va_end(args);                                                                              \
    }

VX_BLELOG_LEVEL_OP(verbose, Verbose)
VX_BLELOG_LEVEL_OP(info, Info)
VX_BLELOG_LEVEL_OP(trace, Trace)
VX_BLELOG_LEVEL_OP(warn, Warn)
VX_BLELOG_LEVEL_OP(error, Error)

#undef VX_BLELOG_LEVEL_OP

void BleLog::write(int level, const char* file, int line, const char* method, const char* tag,
                   const char* format, va_list args)
{
    std::lock_guard<std::mutex> lock(mutex);

    // Taken under the lock, so records are stamped in the order they are written.
    const QByteArray now = QDateTime::currentDateTime().toString(timeFormat).toUtf8();

    // Room for the text of one line: the last byte always stays free for the terminating NUL.
    const int room = bufferSize - 1;
    int used = 0;
    auto append = [&](int n) {
        // snprintf reports the length it wanted; only what fitted is kept.
        if (n > 0) {
            // With 8092 bytes, room is 8091: if 8000 are used and the next piece wants 500, the
            // sum of 8500 is brought back to 8091.
            used += n;
            if (used > room) {
                used = room;
            }
        }
    };
    // At least 1, because used never exceeds room; a full buffer therefore takes only the
    // terminating NUL.
    auto left = [&]() { return static_cast<size_t>(bufferSize - used); };

    append(std::snprintf(buffer + used, left(), "%s ", now.constData()));
    append(std::snprintf(buffer + used, left(), "[%s]", levelWord(level)));
    append(std::snprintf(buffer + used, left(), "[%s:%d]", file ? file : "", line));
    append(std::snprintf(buffer + used, left(), "[%s]", method ? method : ""));
    if (tag) {
        append(std::snprintf(buffer + used, left(), "[%s]", tag));
    }
    if (format) {
        append(std::vsnprintf(buffer + used, left(), format, args));
    }
    // A cut line still ends with CR LF, so the file stays one record per line.
    if (used > room - 2) {
        // For 8092 bytes this gives 8089, so CR, LF and NUL land at 8089, 8090 and 8091, the last
        // index.
        used = room - 2;
    }
    buffer[used++] = '\r';
    buffer[used++] = '\n';
    buffer[used] = '\0';

    if (fileOutput) {
        // A log file that could not be opened loses the line; nothing else is reported.
        if (logFile && logFile->isOpen()) {
            logFile->write(buffer, used);
            // Flushed per record, so lines already logged are not left in QFile's buffer if the
            // process dies.
            logFile->flush();
        }
    } else {
        std::fwrite(buffer, 1, static_cast<size_t>(used), stdout);
        std::fflush(stdout);
    }
}

void BleLog::setLogDir(const QString& dir)
{
    std::lock_guard<std::mutex> lock(mutex);
    QDir().mkpath(dir);
    // The log holds the ingest address with its stream key: the owner's alone.
    QFile::setPermissions(dir,
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // The date is read only here, so a run that passes midnight stays in the same file.
    const QString name = QStringLiteral("vxlive-") +
                         QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd")) +
                         QStringLiteral(".txt");
    filePath = QStringLiteral("%1/%2").arg(dir, name);
    fileOutput = true;
}

void BleLog::setFileOutput(bool on)
{
    std::lock_guard<std::mutex> lock(mutex);
    fileOutput = on;
    // Switching off leaves the file object in place; switching on again closes it and opens
    // whatever filePath names by then.
    if (!on) {
        return;
    }
    delete logFile;
    logFile = new QFile(filePath);
    if (logFile->open(QIODevice::WriteOnly | QIODevice::Append)) {
        // Also a file an older run left readable to others.
        logFile->setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }
}

QString BleLog::getLogFilePath()
{
    std::lock_guard<std::mutex> lock(mutex);
    return filePath;
}
