/*
 * Turns a fatal signal into a report file and then lets the process die by that same signal. The
 * setup functions copy the folder, version, notice program, display state and UTC offset into
 * fixed globals, because the handler must not touch the heap or take locks. On a crash,
 * crashDumpFilter builds the file name, writeMiniDump sends the report out section by section
 * through one small Buf, showNotice runs the notice program and endBySignal finishes. The handler
 * sees only what the setup functions stored last.
 */
#include "crash_handler.h"

#include <cerrno>
#include <elf.h>
#include <link.h>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

extern char** environ;

namespace {

// Everything the handler needs is prepared here beforehand, in fixed buffers.
constexpr size_t kPathMax = 4096;
char gCrashDir[kPathMax];
char gVersion[128];
char gNoticeProgram[kPathMax];
volatile sig_atomic_t gHasDisplay = 0;
// Seconds to add to UTC. Taken outside the handler, since localtime_r is not async-signal-safe.
long gUtcOffsetSeconds = 0;
// Set by the first crash and never cleared, so a later entry into the handler goes straight to
// endBySignal.
volatile sig_atomic_t gHandling = 0;

const int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr size_t kAltStackSize = 256 * 1024;
// The handler's own path and message arrays take over 4 KiB each, and backtrace needs room on top
// of them, so keep this well above the system's minimum size.
alignas(16) char gAltStack[kAltStackSize];

const char kNoticeBefore[] = "请联系我们,并将错误报告文件 '";
const char kNoticeAfter[] = "' 发送给我们,谢谢!";

// Copies at most cap - 1 bytes and terminates the result: a version of 200 bytes leaves its first
// 127 in gVersion.
void copyInto(char* dst, size_t cap, const std::string& src)
{
    size_t n = src.size() < cap - 1 ? src.size() : cap - 1;
    std::memcpy(dst, src.data(), n);
    dst[n] = '\0';
}

// If the conversion fails, the offset stored earlier stays in force.
void refreshUtcOffset()
{
    time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local))
        gUtcOffsetSeconds = local.tm_gmtoff;
}

// ---- async-signal-safe helpers: fixed buffers, no allocation, no locks ----

struct Buf
{
    char* data;
    size_t cap;
    size_t len;
    // Stays set once text has been dropped; writeBuf does not reset it. crashDumpFilter reads it
    // before using a path.
    bool overflow;

    void add(const char* s)
    {
        while (*s) {
            // One byte stays reserved for the terminator: a cap of 4 takes 3 characters.
            if (len + 1 >= cap) {
                overflow = true;
                break;
            }
            data[len++] = *s++;
        }
        data[len] = '\0';
    }
    // Collects the digits lowest first in tmp, pads with zeros up to width, then reverses them: 5
    // in base 10 with width 2 gives "05". A zero still yields one digit because the loop runs at
    // least once.
    void addUnsigned(unsigned long long v, unsigned base, int width)
    {
        char tmp[32];
        int n = 0;
        do {
            tmp[n++] = "0123456789abcdef"[v % base];
            v /= base;
        } while (v && n < 31);
        while (n < width && n < 31)
            tmp[n++] = '0';
        char out[33];
        int o = 0;
        while (n)
            out[o++] = tmp[--n];
        out[o] = '\0';
        add(out);
    }
    void addSigned(long long v)
    {
        if (v < 0) {
            add("-");
            // Negating in the unsigned type also covers the lowest long long, whose magnitude does
            // not fit the signed type.
            addUnsigned(0ULL - static_cast<unsigned long long>(v), 10, 0);
        } else {
            addUnsigned(static_cast<unsigned long long>(v), 10, 0);
        }
    }
    void addHex(unsigned long long v)
    {
        add("0x");
        addUnsigned(v, 16, 16);
    }
};

// Continues after partial writes and interrupts; on another error it gives up quietly, as the
// handler could do nothing more about it.
void writeAll(int fd, const char* p, size_t n)
{
    while (n) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return;
        p += w;
        n -= static_cast<size_t>(w);
    }
}

// Sends the collected text and empties the buffer for reuse. Callers do this after each short
// piece, so the report is not limited by the buffer's size.
void writeBuf(int fd, Buf& b)
{
    writeAll(fd, b.data, b.len);
    b.len = 0;
    b.data[0] = '\0';
}

// Local time from the realtime clock and the offset taken at install: yyyyMMdd_hhmmss.
void addLocalTime(Buf& b)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    long long t = static_cast<long long>(ts.tv_sec) + gUtcOffsetSeconds;
    // Division rounds toward zero, so times before 1970 are shifted first to round down: t = -1
    // gives day -1 and second 86399.
    long long days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
    long long secs = t - days * 86400;
    // Civil date from days since 1970-01-01 (proleptic Gregorian).
    long long z = days + 719468;
    // One era is 400 years of 146097 days, counted from 1 March of year 0, so that a leap day
    // falls at the end of a counted year. Day 0 gives z = 719468, era 4 and doe 135080.
    long long era = (z >= 0 ? z : z - 146096) / 146097;
    long long doe = z - era * 146097;
    // Takes the leap days out before dividing by 365. For doe 135080 this is 134991 / 365 = 369,
    // so y becomes 1969 and doy 306.
    long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long y = yoe + era * 400;
    long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0. With doy 306, mp is 10, d is 1 and m is 1; January and
    // February belong to the next civil year, which turns 1969 into 1970.
    long long mp = (5 * doy + 2) / 153;
    long long d = doy - (153 * mp + 2) / 5 + 1;
    long long m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2)
        ++y;
    b.addUnsigned(static_cast<unsigned long long>(y), 10, 4);
    b.addUnsigned(static_cast<unsigned long long>(m), 10, 2);
    b.addUnsigned(static_cast<unsigned long long>(d), 10, 2);
    b.add("_");
    b.addUnsigned(static_cast<unsigned long long>(secs / 3600), 10, 2);
    b.addUnsigned(static_cast<unsigned long long>(secs / 60 % 60), 10, 2);
    b.addUnsigned(static_cast<unsigned long long>(secs % 60), 10, 2);
}

const char* signalName(int sig)
{
    switch (sig) {
    case SIGSEGV:
        return "SIGSEGV";
    case SIGBUS:
        return "SIGBUS";
    case SIGILL:
        return "SIGILL";
    case SIGFPE:
        return "SIGFPE";
    case SIGABRT:
        return "SIGABRT";
    default:
        return "signal";
    }
}

void writeRegisters(int fd, Buf& b, const void* context)
{
    if (!context)
        return;
    b.add("\nregisters:\n");
#if defined(__x86_64__)
    static const struct
    {
        const char* name;
        int index;
    } regs[] = {{"rip", REG_RIP}, {"rsp", REG_RSP}, {"rbp", REG_RBP}, {"rax", REG_RAX},
                {"rbx", REG_RBX}, {"rcx", REG_RCX}, {"rdx", REG_RDX}, {"rsi", REG_RSI},
                {"rdi", REG_RDI}, {"r8", REG_R8},   {"r9", REG_R9},   {"r10", REG_R10},
                {"r11", REG_R11}, {"r12", REG_R12}, {"r13", REG_R13}, {"r14", REG_R14},
                {"r15", REG_R15}, {"efl", REG_EFL}, {"err", REG_ERR}, {"trapno", REG_TRAPNO}};
    const auto* uc = static_cast<const ucontext_t*>(context);
    for (const auto& r : regs) {
        b.add("  ");
        b.add(r.name);
        b.add(" = ");
        b.addHex(static_cast<unsigned long long>(uc->uc_mcontext.gregs[r.index]));
        b.add("\n");
        // Flushing each line lets the list grow without outgrowing the caller's buffer.
        writeBuf(fd, b);
    }
#else
    b.add("  (not decoded on this architecture)\n");
#endif
    writeBuf(fd, b);
}

// The process's map, read whole into a fixed buffer (a crash may come from anywhere: no heap).
constexpr size_t kMapsMax = 1 << 20;
char gMaps[kMapsMax];

// Returns the number of bytes stored, 0 when the file cannot be opened. Text beyond kMapsMax is
// left out, and no terminator is added, so readers must go by the length.
size_t readMaps()
{
    int maps = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (maps < 0)
        return 0;
    size_t len = 0;
    while (len < kMapsMax) {
        ssize_t n = read(maps, gMaps + len, kMapsMax - len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        len += static_cast<size_t>(n);
    }
    close(maps);
    return len;
}

// Moves p to the first character that is no lower-case hex digit, and the caller steps over it:
// from "7f00-8f00" it returns 0x7f00 and leaves p on the "-".
unsigned long long parseHex(const char*& p, const char* end)
{
    unsigned long long v = 0;
    for (; p < end; ++p) {
        const char c = *p;
        if (c >= '0' && c <= '9')
            v = v * 16 + static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            v = v * 16 + static_cast<unsigned>(c - 'a' + 10);
        else
            break;
    }
    return v;
}

// The GNU build id of the ELF image mapped at base (its first mapping, [base, end)), and its load
// bias: what a frame address minus the bias gives is an address of the file. Reads only memory
// inside that mapping; false when the image is no 64-bit ELF or its id lies elsewhere.
bool moduleIdentity(uintptr_t base, uintptr_t end, Buf& id, uintptr_t& bias)
{
#if defined(__x86_64__) || defined(__aarch64__)
    const size_t size = end - base;
    if (size < sizeof(Elf64_Ehdr))
        return false;
    const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(base);
    if (std::memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_ident[EI_CLASS] != ELFCLASS64)
        return false;
    // The program headers are read through the mapping itself, so the whole table has to lie
    // inside it.
    if (eh->e_phoff == 0 || eh->e_phentsize != sizeof(Elf64_Phdr) ||
        eh->e_phoff + static_cast<size_t>(eh->e_phnum) * sizeof(Elf64_Phdr) > size)
        return false;
    const auto* ph = reinterpret_cast<const Elf64_Phdr*>(base + eh->e_phoff);
    bool haveBias = false;
    for (int i = 0; i < eh->e_phnum; ++i) {
        if (ph[i].p_type == PT_LOAD && ph[i].p_offset == 0) {
            // The segment at file offset 0 is the one mapped at base. With p_vaddr 0 the bias
            // equals base; an executable linked at 0x400000 and mapped there has bias 0.
            bias = base - static_cast<uintptr_t>(ph[i].p_vaddr);
            haveBias = true;
            break;
        }
    }
    if (!haveBias)
        return false;
    for (int i = 0; i < eh->e_phnum; ++i) {
        if (ph[i].p_type != PT_NOTE)
            continue;
        const uintptr_t start = bias + static_cast<uintptr_t>(ph[i].p_vaddr);
        const uintptr_t stop = start + static_cast<uintptr_t>(ph[i].p_memsz);
        // A note segment outside the first mapping may be unmapped memory, and reading it would
        // fault inside the handler.
        if (start < base || stop > end || stop < start)
            continue;
        uintptr_t p = start;
        while (p + sizeof(Elf64_Nhdr) <= stop) {
            const auto* nh = reinterpret_cast<const Elf64_Nhdr*>(p);
            const uintptr_t name = p + sizeof(Elf64_Nhdr);
            // Name and descriptor are each padded to 4 bytes. A build id note with a 4-byte name
            // and a 20-byte id takes 12 + 4 + 20 = 36 bytes.
            const uintptr_t desc = name + ((nh->n_namesz + 3u) & ~3u);
            const uintptr_t next = desc + ((nh->n_descsz + 3u) & ~3u);
            // Stops at a note that runs past its segment or does not move the walk forward.
            if (next > stop || next <= p)
                break;
            if (nh->n_type == NT_GNU_BUILD_ID && nh->n_namesz == 4 &&
                std::memcmp(reinterpret_cast<const void*>(name), "GNU", 4) == 0) {
                const auto* bytes = reinterpret_cast<const unsigned char*>(desc);
                // Two digits per byte, so a 20-byte id becomes 40 characters.
                for (unsigned k = 0; k < nh->n_descsz; ++k)
                    id.addUnsigned(bytes[k], 16, 2);
                return true;
            }
            p = next;
        }
    }
    return false;
#else
    (void)base, (void)end, (void)id, (void)bias;
    return false;
#endif
}

// One line per mapped file image: "<load bias> <build id or -> <path>", so that the stack's
// addresses can be turned into functions and lines on another machine (scripts/symbolize-dump).
void writeModules(int fd, Buf& b, size_t mapsLen)
{
    b.add("\nmodules (load bias, build id, path):\n");
    writeBuf(fd, b);
    const char* p = gMaps;
    const char* const all = gMaps + mapsLen;
    while (p < all) {
        const char* lineEnd = p;
        while (lineEnd < all && *lineEnd != '\n')
            ++lineEnd;
        // start-end perms offset dev inode path
        const char* q = p;
        const unsigned long long start = parseHex(q, lineEnd);
        ++q;
        const unsigned long long end = parseHex(q, lineEnd);
        ++q;
        const bool readable = q < lineEnd && *q == 'r';
        // Skips the four permission characters and the blank, for example "r-xp ".
        q += 5;
        // A line too short to hold an offset gets 1, which fails the zero test below and drops the
        // line.
        const unsigned long long offset = q < lineEnd ? parseHex(q, lineEnd) : 1;
        const char* path = q;
        while (path < lineEnd && *path != '/')
            ++path;
        // Offset 0 picks the mapping that holds the ELF header, so further segments of the same
        // file add no lines. It must be readable, because moduleIdentity reads straight from it.
        if (readable && offset == 0 && path < lineEnd && end > start) {
            char idText[128];
            Buf id{idText, sizeof idText, 0, false};
            uintptr_t bias = 0;
            const bool known = moduleIdentity(static_cast<uintptr_t>(start),
                                              static_cast<uintptr_t>(end), id, bias);
            if (known) {
                b.add("  ");
                b.addHex(bias);
                b.add(" ");
                b.add(idText);
                b.add(" ");
                writeBuf(fd, b);
                // The path goes out directly from gMaps, so its length is not bound by the line
                // buffer.
                writeAll(fd, path, static_cast<size_t>(lineEnd - path));
                writeAll(fd, "\n", 1);
            }
        }
        p = lineEnd + 1;
    }
}

void writeModuleMap(int fd, Buf& b)
{
    // The module list and the raw copy both use this one reading, so they describe the same state.
    const size_t len = readMaps();
    writeModules(fd, b, len);
    b.add("\nmaps (/proc/self/maps):\n");
    writeBuf(fd, b);
    writeAll(fd, gMaps, len);
}

void showNotice(const char* fileName)
{
    if (!gHasDisplay || gNoticeProgram[0] == '\0')
        return;
    char text[kPathMax + 256];
    Buf b{text, sizeof text, 0, false};
    b.add(kNoticeBefore);
    b.add(fileName);
    b.add(kNoticeAfter);
    // _Fork runs no pthread_atfork handlers, which could wait for a lock the crashed thread holds.
    pid_t pid = _Fork();
    if (pid == 0) {
        char* argv[] = {gNoticeProgram, text, nullptr};
        execve(gNoticeProgram, argv, environ);
        // Reached only when execve fails. _exit skips the exit handlers and stream buffers copied
        // from the crashed process.
        _exit(127);
    }
    if (pid < 0)
        return;
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Restores the default action and raises the signal again, so the parent process sees the real
// cause of death.
[[noreturn]] void endBySignal(int sig)
{
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    // The signal is blocked while its handler runs; without unblocking it, raise would only leave
    // it pending.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
    // Fallback in case raise returns: SIGSEGV, number 11 on Linux, gives exit code 139.
    _exit(128 + sig);
}

} // namespace

namespace vxplatform {

void installCrashHandler()
{
    // Loads the unwinder now: backtrace() may allocate on its first call, never in the handler.
    void* warm[4];
    backtrace(warm, 4);
    refreshUtcOffset();

    stack_t ss;
    std::memset(&ss, 0, sizeof ss);
    // An alternate stack belongs to the thread that registers it. With SA_ONSTACK the handler can
    // run there even when that thread's normal stack is exhausted.
    ss.ss_sp = gAltStack;
    ss.ss_size = sizeof gAltStack;
    sigaltstack(&ss, nullptr);

    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = crashDumpFilter;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    // Blocks all five signals in the handling thread. Other threads can still enter the handler,
    // where gHandling stops them.
    sigemptyset(&sa.sa_mask);
    for (int sig : kSignals)
        sigaddset(&sa.sa_mask, sig);
    for (int sig : kSignals)
        sigaction(sig, &sa, nullptr);
}

void setCrashDumpInfo(const std::string& crashDir, const std::string& version)
{
    copyInto(gCrashDir, sizeof gCrashDir, crashDir);
    copyInto(gVersion, sizeof gVersion, version);
    // The offset is fixed until the next setup call, so a later clock change for summer time does
    // not show in dump names.
    refreshUtcOffset();
}

void setCrashNoticeProgram(const std::string& path)
{
    copyInto(gNoticeProgram, sizeof gNoticeProgram, path);
    const char* x = std::getenv("DISPLAY");
    const char* w = std::getenv("WAYLAND_DISPLAY");
    gHasDisplay = (x && *x) || (w && *w);
}

std::string crashNoticeText(const std::string& fileName)
{
    return std::string(kNoticeBefore) + fileName + kNoticeAfter;
}

} // namespace vxplatform

bool writeMiniDump(const char* path, int sig, const siginfo_t* info, const void* context)
{
    // Never over an existing file (another crash's report) nor through a link.
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    char line[512];
    Buf b{line, sizeof line, 0, false};
    b.add("vxlive crash report\nversion: ");
    b.add(gVersion);
    b.add("\ntime: ");
    addLocalTime(b);
    b.add("\npid: ");
    b.addSigned(getpid());
    b.add("\nthread: ");
    b.addSigned(syscall(SYS_gettid));
    b.add("\nsignal: ");
    b.addSigned(sig);
    b.add(" (");
    b.add(signalName(sig));
    b.add(")\ncode: ");
    b.addSigned(info ? info->si_code : 0);
    b.add("\naddress: ");
    b.addHex(info ? reinterpret_cast<unsigned long long>(info->si_addr) : 0);
    b.add("\n");
    // The basic facts reach the file before the stack is walked, so they survive if the unwinder
    // itself faults on damaged memory.
    writeBuf(fd, b);

    writeRegisters(fd, b, context);

    b.add("\nstack:\n");
    writeBuf(fd, b);
    void* frames[64];
    int n = backtrace(frames, 64);
    // Writes straight to the descriptor; backtrace_symbols would allocate its result with malloc.
    backtrace_symbols_fd(frames, n, fd);

    writeModuleMap(fd, b);
    close(fd);
    return true;
}

// Tries the plain name first and adds the process id only when open reports EEXIST. Whatever
// becomes of the dump, the path leads through the notice and the pause to endBySignal and does not
// return to the crashed code.
void crashDumpFilter(int sig, siginfo_t* info, void* context)
{
    // A second fault (in here, or another thread at the same time) just ends the process.
    if (gHandling)
        endBySignal(sig);
    gHandling = 1;

    // Room enough for the longest version: 7 + 127 + 1 + 15 + 4 = 154 characters, and the process
    // id still fits.
    char name[256];
    Buf nb{name, sizeof name, 0, false};
    nb.add("vxlive_");
    nb.add(gVersion);
    nb.add("_");
    addLocalTime(nb);
    nb.add(".dmp");

    char path[kPathMax + sizeof name];
    Buf pb{path, sizeof path, 0, false};
    pb.add(gCrashDir);
    pb.add(name);
    // A path that does not fit is not cut short into some other file: no dump then.
    if (!pb.overflow && !nb.overflow && !writeMiniDump(path, sig, info, context) &&
        errno == EEXIST) {
        // Another process crashed in the same second: this report gets its own name.
        nb.len -= 4;
        // The four characters just dropped are ".dmp": "_030405.dmp" becomes "_030405_4711.dmp".
        // The change is made in name itself, so the notice shows the name actually used.
        nb.add("_");
        nb.addSigned(getpid());
        nb.add(".dmp");
        pb.len = 0;
        pb.add(gCrashDir);
        pb.add(name);
        if (!pb.overflow && !nb.overflow)
            writeMiniDump(path, sig, info, context);
    }

    showNotice(name);
    const struct timespec second
    {
        1, 0
    };
    nanosleep(&second, nullptr);
    endBySignal(sig);
}
