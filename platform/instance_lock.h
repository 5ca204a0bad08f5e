#pragma once
// Per-user "is the program already running" lock. Every running instance holds a shared lock
// on one lock file; the kernel drops it when the holder exits or dies, so the lock exists
// exactly as long as some instance runs.
#include <string>

namespace vxplatform {

// The lock file for name: in $XDG_RUNTIME_DIR, else the temp folder, with the user id in it.
std::string instanceLockPath(const std::string& name);

// Opens the lock named name and joins it. Returns the open descriptor (-1 when the lock file
// cannot be opened, in which case alreadyRunning is false) and sets alreadyRunning when
// another process held the lock already. The caller keeps the descriptor open while it runs.
int openInstanceLock(const std::string& name, bool* alreadyRunning);

// Leaves the lock (closes the descriptor); -1 is ignored.
void closeInstanceLock(int fd);

} // namespace vxplatform
