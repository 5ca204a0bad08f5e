/*
 * Turns one sample of figures into the status-bar texts and works out the memory load.
 * systemMemoryLoad reads /proc/meminfo and leaves the arithmetic to memoryLoadFromMeminfo, which
 * also works on any text given to it. A load that cannot be determined comes out as 0, not as an
 * error.
 */
#include "StatusFormat.h"

#include <QList>

#include <fcntl.h>
#include <unistd.h>

StatusTexts formatStatus(const StatusSample& s)
{
    StatusTexts t;
    t.cpu = QStringLiteral("CPU: ") + QString::asprintf("%.1f%%", s.cpu);
    t.fps = QStringLiteral("帧率:%1").arg(s.fps);
    t.rate = QStringLiteral("码率:%1kb/s").arg(static_cast<int>(s.kbps));
    t.dropped =
        QStringLiteral("丢帧:%1(").arg(s.dropped) + QString::asprintf("%.1f%%)", s.dropRate);
    t.memory = QStringLiteral("内存:%1%").arg(s.memory);
    t.liveTime = formatLiveTime(s.liveSeconds);
    return t;
}

QString formatLiveTime(int64_t seconds)
{
    // 3723 seconds give 1, 62 % 60 = 2 and 3, so "01:02:03".
    const int s = static_cast<int>(seconds);
    return QString::asprintf("%02d:%02d:%02d", s / 3600, (s / 60) % 60, s % 60);
}

namespace {

// The number of kB on the line that starts with key; -1 when there is none.
long long meminfoValue(const QByteArray& text, const QByteArray& key)
{
    for (const QByteArray& line : text.split('\n')) {
        if (!line.startsWith(key))
            continue;
        bool ok = false;
        // The key is followed by padding, the number and "kB"; trimming and splitting at the space
        // leaves the number.
        const QByteArray value = line.mid(key.size()).trimmed().split(' ').value(0);
        const long long v = value.toLongLong(&ok);
        return ok ? v : -1;
    }
    return -1;
}

} // namespace

int memoryLoadFromMeminfo(const QByteArray& meminfo)
{
    const long long total = meminfoValue(meminfo, "MemTotal:");
    const long long available = meminfoValue(meminfo, "MemAvailable:");
    if (total <= 0 || available < 0 || available > total)
        return 0;
    // 8000000 total with 2000000 available gives 75; fractions are cut.
    return static_cast<int>((total - available) * 100 / total);
}

int systemMemoryLoad()
{
    // Read with plain system calls: this runs every second on the interface thread.
    char buf[4096];
    const int fd = ::open("/proc/meminfo", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    // One read is enough, as the two lines needed stand at the top. fromRawData does not copy, so
    // buf must outlive the call.
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    return n > 0 ? memoryLoadFromMeminfo(QByteArray::fromRawData(buf, static_cast<int>(n))) : 0;
}
