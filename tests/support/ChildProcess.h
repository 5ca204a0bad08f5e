// Child programs of a test: started with the test's environment, waited for in bounded time.
// POSIX only, no Qt; header-only (target vxtestprocess).
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

extern char** environ;

namespace vxtest {

// Starts args[0] with args as its arguments; its pid, or -1 when it could not be started.
inline pid_t spawnChild(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    return pid;
}

// Runs args[0] with args as its arguments and returns its wait status; -1 when it could not be
// started or was still running after timeout (then it is killed).
inline int runChild(const std::vector<std::string>& args,
                    std::chrono::milliseconds timeout = std::chrono::seconds(30))
{
    const pid_t pid = spawnChild(args);
    if (pid < 0)
        return -1;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status;
}

} // namespace vxtest
