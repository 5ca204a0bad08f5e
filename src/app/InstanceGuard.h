#pragma once

#include <memory>

// Holds this process's place in the per-user "vxlive.exe" instance lock until destroyed.
class InstanceGuard
{
public:
    explicit InstanceGuard(int handle) : handle(handle) {}
    ~InstanceGuard();
    InstanceGuard(const InstanceGuard&) = delete;
    InstanceGuard& operator=(const InstanceGuard&) = delete;

private:
    int handle;
};

// Joins the instance lock; alreadyRunning tells whether another instance held it. The owner is
// empty when the lock could not be opened (the program then runs as the only instance).
std::unique_ptr<InstanceGuard> checkSingleInstance(bool& alreadyRunning);

// Asks the host whether to run a second instance anyway; true when confirmed.
bool confirmSecondInstance();
