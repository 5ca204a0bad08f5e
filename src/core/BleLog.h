#pragma once

#include <QString>

#include <cstdarg>
#include <cstddef>
#include <mutex>

class QFile;

namespace vxlog {

// The class-qualified method name ("LoginWindow::onLoginSuccess") cut out of the compiler's
// pretty function name at compile time, so a log call costs no string work for it.
template <std::size_t N> struct MethodName
{
    char text[N]{};
};

// Length of "{anonymous}::" (GCC) or "(anonymous namespace)::" (Clang) at s, else 0.
constexpr std::size_t anonymousPrefixLength(const char* s, std::size_t left)
{
    constexpr const char* prefixes[] = {"{anonymous}::", "(anonymous namespace)::"};
    for (const char* prefix : prefixes) {
        std::size_t k = 0;
        while (prefix[k] != '\0' && k < left && s[k] == prefix[k]) {
            ++k;
        }
        if (prefix[k] == '\0') {
            return k;
        }
    }
    return 0;
}

// Index of the '(' that opens the parameter list: the first one outside template brackets,
// skipping the parentheses that belong to the name "operator()".
constexpr std::size_t paramListStart(const char* s, std::size_t n)
{
    int depth = 0;
    for (std::size_t i = 0; i < n && s[i] != '\0'; ++i) {
        const char c = s[i];
        if (c == '<') {
            ++depth;
        } else if (c == '>' && depth > 0) {
            --depth;
        } else if (c == '(' && depth == 0) {
            const std::size_t anonymous = anonymousPrefixLength(s + i, n - i);
            if (anonymous) {
                i += anonymous - 1;
                continue;
            }
            const bool isCallOperator = i >= 8 && s[i - 8] == 'o' && s[i - 7] == 'p' &&
                                        s[i - 6] == 'e' && s[i - 5] == 'r' && s[i - 4] == 'a' &&
                                        s[i - 3] == 't' && s[i - 2] == 'o' && s[i - 1] == 'r' &&
                                        i + 1 < n && s[i + 1] == ')';
            if (isCallOperator) {
                ++i;
                continue;
            }
            return i;
        }
    }
    return n;
}

// Start of the qualified name: just after the last blank before `end` that lies outside
// template brackets and parentheses (the return type and specifiers come before it).
constexpr std::size_t nameStart(const char* s, std::size_t end)
{
    int depth = 0;
    for (std::size_t i = end; i > 0; --i) {
        const char c = s[i - 1];
        if (c == '>' || c == ')') {
            ++depth;
        } else if ((c == '<' || c == '(') && depth > 0) {
            --depth;
        } else if (c == ' ' && depth == 0) {
            return i;
        }
    }
    return 0;
}

template <std::size_t N> constexpr MethodName<N> methodName(const char (&pretty)[N])
{
    MethodName<N> out{};
    std::size_t end = paramListStart(pretty, N);
    if (end > N - 1) {
        end = N - 1;
    }
    const std::size_t begin = nameStart(pretty, end);
    std::size_t n = 0;
    for (std::size_t i = begin; i < end;) {
        // Anonymous namespaces add nothing a reader of the log needs.
        const std::size_t skip = anonymousPrefixLength(pretty + i, end - i);
        if (skip) {
            i += skip;
            continue;
        }
        out.text[n++] = pretty[i++];
    }
    return out;
}

} // namespace vxlog

// vxlive's own log: one line per call, "time [level][file:line][method][tag]message\r\n".
// Reached through gLogger; safe to call from any thread (one mutex per whole line).
class BleLog
{
public:
    enum Level
    {
        Verbose = 1,
        Info = 2,
        Trace = 4,
        Warn = 8,
        Error = 15
    };

    // A line is at most this long including its terminating NUL; longer lines are cut.
    static constexpr int kBufferSize = 8092;

    BleLog();
    // gLogger itself is never destroyed; other instances (tests) free their buffer and file.
    ~BleLog();
    BleLog(const BleLog&) = delete;
    BleLog& operator=(const BleLog&) = delete;

    virtual void verbose(const char* file, int line, const char* method, const char* tag,
                         const char* format, ...) __attribute__((format(printf, 6, 7)));
    virtual void info(const char* file, int line, const char* method, const char* tag,
                      const char* format, ...) __attribute__((format(printf, 6, 7)));
    virtual void trace(const char* file, int line, const char* method, const char* tag,
                       const char* format, ...) __attribute__((format(printf, 6, 7)));
    virtual void warn(const char* file, int line, const char* method, const char* tag,
                      const char* format, ...) __attribute__((format(printf, 6, 7)));
    virtual void error(const char* file, int line, const char* method, const char* tag,
                       const char* format, ...) __attribute__((format(printf, 6, 7)));

    void write(int level, const char* file, int line, const char* method, const char* tag,
               const char* format, va_list args);

    // Creates the folder and fixes the file name "vxlive-<today>.txt" in it; turns file output on.
    void setLogDir(const QString& dir);
    // Opens the log file (write-only, append) when `on`; lines go to standard output otherwise.
    void setFileOutput(bool on);
    QString getLogFilePath();

private:
    int minLevel = 1;
    bool fileOutput = false;
    QFile* logFile = nullptr;
    char* buffer = nullptr;
    int bufferSize = kBufferSize;
    QString timeFormat = QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz");
    QString filePath;
    std::mutex mutex;
};

// Created before main, never deleted.
extern BleLog* gLogger;

#define VX_LOG_AT(op, fmt, ...)                                                                    \
    do {                                                                                           \
        static constexpr auto vxLogMethod_ = ::vxlog::methodName(__PRETTY_FUNCTION__);             \
        gLogger->op(__FILE__, __LINE__, vxLogMethod_.text, nullptr, fmt, ##__VA_ARGS__);           \
    } while (0)

#define LOG_VERBOSE(fmt, ...) VX_LOG_AT(verbose, fmt, ##__VA_ARGS__)
#define LOG_INFO(fmt, ...) VX_LOG_AT(info, fmt, ##__VA_ARGS__)
#define LOG_TRACE(fmt, ...) VX_LOG_AT(trace, fmt, ##__VA_ARGS__)
#define LOG_WARN(fmt, ...) VX_LOG_AT(warn, fmt, ##__VA_ARGS__)
#define LOG_ERROR(fmt, ...) VX_LOG_AT(error, fmt, ##__VA_ARGS__)
