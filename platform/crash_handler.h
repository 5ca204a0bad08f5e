#pragma once
// Crash dumps: a handler for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT that writes
// "vxlive_<version>_<yyyyMMdd_hhmmss>.dmp" into the crash folder (signal, code, faulting
// address, registers, stack trace, each module's load bias and build id, the process map), lets
// a notice program tell the host the file name, and ends the process. A second crash in the same
// second (another process) writes "..._<hhmmss>_<pid>.dmp" instead of losing its report. The
// handler runs only async-signal-safe code; scripts/symbolize-dump reads the stack back.
#include <signal.h>

#include <string>

namespace vxplatform {

// Installs the handler on an alternate signal stack (again: harmless).
void installCrashHandler();

// Folder the dumps go to (ends with "/") and the version that names them; callable any time.
// Before the first call dumps go to the working folder and the version is empty.
void setCrashDumpInfo(const std::string& crashDir, const std::string& version);

// Program started with the host's message as its one argument when the process runs with a
// display (DISPLAY or WAYLAND_DISPLAY at the time of this call); the handler waits for it to
// exit. Empty: no message.
void setCrashNoticeProgram(const std::string& path);

// The message shown to the host for a dump file name (no folder).
std::string crashNoticeText(const std::string& fileName);

} // namespace vxplatform

// The signal handler: dump, notice, pause 1000 ms, end the process by the same signal.
void crashDumpFilter(int sig, siginfo_t* info, void* context);

// Writes the dump of this crash to a new file at path; false (errno set) when it cannot be
// created, an existing file included.
bool writeMiniDump(const char* path, int sig, const siginfo_t* info, const void* context);
