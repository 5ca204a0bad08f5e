#ifndef VXLOGINSHM_HANDOFFLOG_H
#define VXLOGINSHM_HANDOFFLOG_H

#include <cstddef>
#include <string>

// The hand-off library's own error log: one line per failure to create, open or map the block,
// appended to <folder>/handoff_<date>.log. Logging never fails loudly: a file that cannot be opened
// (no folder set, missing folder, no right, a link in its place, another writer holds it) loses
// the line.
namespace handofflog {

// Units kept for the folder, terminator included.
constexpr std::size_t kDirUnits = 1024;

// Keeps dir (cut to kDirUnits - 1 units); a null dir leaves the folder as it is.
void setDir(const char16_t* dir);
std::u16string dir();

// "[error <time> <label>:<line>] " + ("<errnum>:<strerror> " when errnum > 0) + message + CR LF.
std::string composeLine(const char* timeText, const char* label, int errnum, int line,
                        const char* message);

// <folder as UTF-8>/handoff_<date>.log
std::string filePath(const std::string& date);

// Lone surrogates become U+FFFD.
std::string utf16ToUtf8(const std::u16string& text);

void writeError(const char* label, int errnum, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

} // namespace handofflog

#endif
