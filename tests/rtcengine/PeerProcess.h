// Runs the test peer program in its own process and reads its event lines with bounded waits.
#pragma once

#include <chrono>
#include <cstdio>
#include <csignal>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

// One object stands for one peer from spawn to exit. The constructor starts it with pipes on its
// standard input and output, waitFor() reads the output, and stop() or kill() ends the process and
// collects its exit status.
class PeerProcess
{
public:
    // env: "NAME=value" lines set (or replaced) in the peer's environment.
    PeerProcess(const std::string& url, const std::string& appId, const std::string& channel,
                unsigned uid, int luma, int seconds = 20, int u = 0x60, int v = 0xA0,
                const std::vector<std::string>& env = {})
    {
        std::string program = VXRTC_PEER_PATH;
        mUid = static_cast<int>(uid);
        int in[2], out[2];
        // Close-on-exec keeps these descriptors out of other spawned programs; a stray copy of a
        // write end would hold back end-of-file. The copies made by dup2 below lose the flag, so
        // the peer keeps its own two. If a pipe fails, mPid stays -1 and running() is false.
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<std::string> args = {program,
                                         url,
                                         appId,
                                         channel,
                                         std::to_string(uid),
                                         std::to_string(luma),
                                         std::to_string(seconds),
                                         std::to_string(u),
                                         std::to_string(v)};
        std::vector<char*> argv;
        for (auto& arg : args) {
            // These pointers refer into the strings of args, which must stay unchanged until the
            // spawn; the list ends with a null pointer.
            argv.push_back(&arg[0]);
        }
        argv.push_back(nullptr);
        std::vector<std::string> variables;
        for (char** line = environ; *line; ++line) {
            const std::string name = std::string(*line).substr(0, std::string(*line).find('='));
            bool replaced = false;
            for (const auto& set : env) {
                // Comparing the name together with its "=" avoids prefix matches: for HOME, five
                // characters are compared, so "HOMEDIR=x" does not replace it.
                replaced = replaced || set.compare(0, name.size() + 1, name + "=") == 0;
            }
            if (!replaced) {
                variables.push_back(*line);
            }
        }
        variables.insert(variables.end(), env.begin(), env.end());
        std::vector<char*> envp;
        for (auto& variable : variables) {
            envp.push_back(&variable[0]);
        }
        envp.push_back(nullptr);
        if (posix_spawn(&mPid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
            mPid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        // The parent drops its copies of the peer's ends; otherwise reading the output would never
        // reach end-of-file after the peer exits.
        close(in[0]);
        close(out[1]);
        mStdin = in[1];
        mStdout = out[0];
    }
    ~PeerProcess()
    {
        stop();
        if (::testing::Test::HasFailure()) {
            waitFor("\x01", 0); // collect what is left to read
            for (const auto& line : mLines) {
                fprintf(stderr, "peer %d: %s\n", mUid, line.c_str());
            }
        }
        if (mStdout >= 0) {
            close(mStdout);
        }
    }
    // True until stop() or kill() has reaped the peer, so one that exited by itself still counts
    // as running.
    bool running() const { return mPid > 0; }
    pid_t pid() const { return mPid; }

    // Waits for a line starting with prefix; false after timeoutMs.
    bool waitFor(const std::string& prefix, int timeoutMs, std::string* line = nullptr)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            // A match moves mScanned past it, so earlier lines are not seen again: with lines A,
            // B, C, finding B sets it to 2 and a later wait for A ignores the first one. A failed
            // wait leaves mScanned alone, so another prefix can still match those lines.
            for (size_t i = mScanned; i < mLines.size(); ++i) {
                if (mLines[i].compare(0, prefix.size(), prefix) == 0) {
                    mScanned = i + 1;
                    if (line) {
                        *line = mLines[i];
                    }
                    return true;
                }
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
            if (left <= 0 || mStdout < 0) {
                return false;
            }
            struct pollfd pfd = {mStdout, POLLIN, 0};
            // A timeout or an interrupted poll goes round again, where the time left is worked out
            // anew.
            if (poll(&pfd, 1, static_cast<int>(left)) <= 0) {
                continue;
            }
            char buffer[4096];
            ssize_t n = read(mStdout, buffer, sizeof(buffer));
            // End-of-file or a read error. Setting -1 makes the next pass return false at once
            // instead of waiting out the timeout, and keeps the destructor from closing it twice.
            if (n <= 0) {
                close(mStdout);
                mStdout = -1;
                continue;
            }
            mPartial.append(buffer, static_cast<size_t>(n));
            size_t end;
            // A read can end mid-line: "rea" followed by "dy\nex" stores "ready" and keeps "ex"
            // for the next read.
            while ((end = mPartial.find('\n')) != std::string::npos) {
                mLines.push_back(mPartial.substr(0, end));
                mPartial.erase(0, end + 1);
            }
        }
    }

    // Ends the peer as it ends itself (leaving the channel).
    void stop()
    {
        if (mStdin >= 0) {
            // The peer sees end-of-file on its standard input. The wait in reap() has no time
            // limit, so this relies on the peer then exiting.
            close(mStdin);
            mStdin = -1;
        }
        reap();
    }
    // Ends the peer without letting it leave.
    void kill()
    {
        // The check matters: with -1, the system call would signal every process this user may
        // signal.
        if (mPid > 0) {
            ::kill(mPid, SIGKILL);
        }
        reap();
    }

private:
    void reap()
    {
        if (mPid > 0) {
            int status;
            waitpid(mPid, &status, 0);
            // Once reaped, the pid may be reused by the system, so it is forgotten here; this also
            // makes repeated stop() and kill() calls harmless.
            mPid = -1;
        }
    }

    pid_t mPid = -1;
    int mUid = 0;
    int mStdin = -1;
    int mStdout = -1;
    std::string mPartial;
    std::vector<std::string> mLines;
    size_t mScanned = 0;
};
