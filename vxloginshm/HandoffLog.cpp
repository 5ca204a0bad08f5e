#include "HandoffLog.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace handofflog {
namespace {

// Set once by the embedding program at start-up; no lock, as the rest of the library.
char16_t gDir[kDirUnits] = {};

constexpr std::size_t kLineBytes = 4096;

void appendUtf8(std::string& out, char32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

void appendAll(int fd, const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<std::size_t>(n);
    }
}

} // namespace

void setDir(const char16_t* dir)
{
    if (!dir)
        return;
    std::size_t i = 0;
    for (; i + 1 < kDirUnits && dir[i] != 0; ++i)
        gDir[i] = dir[i];
    gDir[i] = 0;
}

std::u16string dir()
{
    return std::u16string(gDir);
}

std::string utf16ToUtf8(const std::u16string& text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t u = text[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            u = 0x10000 + ((u - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            u = 0xFFFD;
        }
        appendUtf8(out, u);
    }
    return out;
}

std::string composeLine(const char* timeText, const char* label, int errnum, int line,
                        const char* message)
{
    // The body is cut so that the line, CR LF included, stays within kLineBytes - 1 characters.
    char buf[kLineBytes];
    const std::size_t bodyMax = sizeof(buf) - 2;
    std::size_t used = 0;
    auto add = [&](int n) {
        if (n > 0)
            used = std::min(bodyMax - 1, used + static_cast<std::size_t>(n));
    };
    add(std::snprintf(buf, bodyMax, "[error %s %s:%d] ", timeText, label, line));
    if (errnum > 0) {
        char msg[256];
        const char* text = strerror_r(errnum, msg, sizeof(msg));
        add(std::snprintf(buf + used, bodyMax - used, "%d:%s ", errnum, text));
    }
    add(std::snprintf(buf + used, bodyMax - used, "%s", message));
    return std::string(buf, used) + "\r\n";
}

std::string filePath(const std::string& date)
{
    return utf16ToUtf8(dir()) + "/handoff_" + date + ".log";
}

void writeError(const char* label, int errnum, int line, const char* format, ...)
{
    char message[kLineBytes];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof(message), format, args);
    va_end(args);

    // No folder set: no log at all (an empty folder would put the file at the root).
    if (gDir[0] == 0)
        return;

    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char timeText[32];
    std::strftime(timeText, sizeof(timeText), "%Y-%m-%d %H:%M:%S", &local);

    const std::string text = composeLine(timeText, label, errnum, line, message);
    const std::string path = filePath(std::string(timeText, 10));

    // O_NOFOLLOW: a link planted under the day's name must not send our lines elsewhere.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return;
    // Shared with no one: a writer that finds the file held by another drops its line.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
        appendAll(fd, text);
    ::close(fd);
}

} // namespace handofflog
