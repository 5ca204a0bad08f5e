/*
 * Checks the instance lock, the embedded file version and the crash handler from outside, on real
 * files and processes. Each test works in a temporary folder of its own. The crash tests run
 * vx_crash_helper as a child, because the crash ends the process, and then examine its wait status
 * and the name and text of the dump it left. The lock tests point XDG_RUNTIME_DIR at their folder,
 * so a running program's lock does not disturb them.
 */
#include "crash_handler.h"
#include "file_version.h"
#include "instance_lock.h"

#include "ChildProcess.h"

#include <algorithm>
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

// The folder of the built test programs, fixed at compile time through a macro.
std::string binDir()
{
    return VX_APP_TEST_BIN_DIR;
}

// Owns a folder for one scope: the destructor removes it with its contents, also when a failed
// ASSERT leaves the test early.
struct TempDir
{
    std::string path;
    TempDir()
    {
        // mkdtemp writes the final name over the six X, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/vxapp_XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
};

// Gives bare names in no fixed order, so a caller that relies on order must sort. A folder that
// cannot be opened gives an empty list.
std::vector<std::string> listDir(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..")
                names.push_back(n);
        }
        ::closedir(d);
    }
    return names;
}

// An unreadable file gives an empty string, so the failure shows up in the caller's check of the
// contents.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class AppLock : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // getenv gives null for an unset variable, which std::string cannot take. The value is
        // copied because the setenv below may invalidate the pointer.
        oldRuntime_ = std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "";
        ::setenv("XDG_RUNTIME_DIR", dir_.path.c_str(), 1);
    }
    void TearDown() override { ::setenv("XDG_RUNTIME_DIR", oldRuntime_.c_str(), 1); }
    TempDir dir_;
    std::string oldRuntime_;
};

} // namespace

// For user id 1000 the name ends in vxlive.exe.1000.lock, so two users who share a folder do not
// block each other.
TEST_F(AppLock, PathIsPerUserInRuntimeDir)
{
    EXPECT_EQ(vxplatform::instanceLockPath("vxlive.exe"),
              dir_.path + "/vxlive.exe." + std::to_string(::getuid()) + ".lock");
}

TEST_F(AppLock, SecondHolderSeesRunningUntilAllHoldersLeave)
{
    // Starts as true, so the false expected below must have been written by the call.
    bool running = true;
    int first = vxplatform::openInstanceLock("vxlive.exe", &running);
    ASSERT_GE(first, 0);
    EXPECT_FALSE(running);

    // A running instance is a finding, not a failure: the second caller still gets a valid
    // descriptor and becomes a holder itself.
    int second = vxplatform::openInstanceLock("vxlive.exe", &running);
    ASSERT_GE(second, 0);
    EXPECT_TRUE(running);

    // The first leaves; the confirmed second still runs, so a third start is asked too.
    vxplatform::closeInstanceLock(first);
    int third = vxplatform::openInstanceLock("vxlive.exe", &running);
    EXPECT_TRUE(running);
    vxplatform::closeInstanceLock(third);
    vxplatform::closeInstanceLock(second);

    // Every earlier descriptor is closed by now, so no holder is left to be seen.
    int again = vxplatform::openInstanceLock("vxlive.exe", &running);
    EXPECT_FALSE(running);
    vxplatform::closeInstanceLock(again);
}

// SIGKILL cannot be caught, so the child runs no clean-up and the lock has to vanish with the
// process itself.
TEST_F(AppLock, LockDiesWithItsHolder)
{
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        bool r;
        // The descriptor is not kept, since it stays open until the child dies.
        vxplatform::openInstanceLock("vxlive.exe", &r);
        ::pause(); // killed by the parent
        ::_exit(0);
    }
    bool running = false;
    // The child may not hold the lock yet, so the parent polls: up to 200 tries with 10 ms pauses,
    // about 2 s. Each probe closes its own descriptor, or the next probe would see that one as the
    // running instance.
    for (int i = 0; i < 200 && !running; ++i) {
        int fd = vxplatform::openInstanceLock("vxlive.exe", &running);
        vxplatform::closeInstanceLock(fd);
        if (!running)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(running);
    ::kill(pid, SIGKILL);
    // Waiting for the child makes sure it has ended, and its descriptors with it, before the lock
    // is tried again.
    int status;
    ::waitpid(pid, &status, 0);
    int fd = vxplatform::openInstanceLock("vxlive.exe", &running);
    EXPECT_FALSE(running);
    vxplatform::closeInstanceLock(fd);
}

TEST_F(AppLock, UnopenableLockFileMeansOnlyInstance)
{
    ::setenv("XDG_RUNTIME_DIR", (dir_.path + "/missing/folder").c_str(), 1);
    // Preset to true, so the failing call must also write false and not merely return -1.
    bool running = true;
    EXPECT_EQ(vxplatform::openInstanceLock("vxlive.exe", &running), -1);
    EXPECT_FALSE(running);
}

TEST(AppFileVersion, ReadsEmbeddedSectionAndEmptyOtherwise)
{
    TempDir dir;
    const std::string text = dir.path + "/plain.txt";
    std::ofstream(text) << "not an executable";
    // Six bytes: the ELF magic and the marks for 64-bit and little-endian. The file passes a check
    // of the magic but ends inside the header. The literal is split because the E after \x7f would
    // be read as another hex digit.
    const std::string truncatedElf = dir.path + "/short";
    std::ofstream(truncatedElf) << "\x7f"
                                   "ELF\x02\x01";

    struct Case
    {
        std::string path;
        std::string version;
    } cases[] = {
        {binDir() + "/vx_crash_helper", "9.8.7.6"},
        {"/bin/sh", ""}, // an ELF file without the section
        {text, ""},
        {truncatedElf, ""},
        {dir.path + "/none", ""},
        {dir.path, ""},
    };
    // A missing file and a folder must give an empty version like the rest, not an exception.
    for (const auto& c : cases)
        EXPECT_EQ(getFileVersion(c.path), c.version) << c.path;
}

// One run of the helper: mode and version go in as arguments, signal and signalName are what must
// come out.
struct CrashCase
{
    const char* mode;
    const char* version;
    int signal;
    const char* signalName;
};

// GoogleTest finds this by argument-dependent lookup and prints a case with it instead of its raw
// bytes.
void PrintTo(const CrashCase& c, std::ostream* os)
{
    *os << c.mode << "/" << c.version;
}

class AppCrash : public ::testing::TestWithParam<CrashCase>
{
};

TEST_P(AppCrash, LeavesOneNamedDumpAndEndsBySignal)
{
    const CrashCase& c = GetParam();
    TempDir dir;
    const std::string crashDir = dir.path + "/crashes/";
    ::mkdir(crashDir.c_str(), 0700);
    // The notice program records the message it was given.
    const std::string marker = dir.path + "/notice.txt";
    const std::string notice = dir.path + "/notice.sh";
    // printf '%s' adds no line break, so the recorded text can be compared exactly with
    // crashNoticeText below.
    std::ofstream(notice) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << marker << "'\n";
    ::chmod(notice.c_str(), 0700);

    ::setenv("DISPLAY", ":99", 0);
    const auto before = std::chrono::system_clock::now();
    int status =
        vxtest::runChild({binDir() + "/vx_crash_helper", crashDir, c.version, c.mode, notice});
    // The handler must let the signal end the process; a helper that exits with a code, such as 2
    // for wrong arguments, fails here.
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), c.signal);
    // The handler pauses one second before the process ends.
    EXPECT_GE(std::chrono::system_clock::now() - before, std::chrono::milliseconds(950));

    auto files = listDir(crashDir);
    ASSERT_EQ(files.size(), 1u);
    // vxlive_<version>_<yyyyMMdd>_<hhmmss>.dmp
    const std::string prefix = std::string("vxlive_") + c.version + "_";
    const std::string& got = files[0];
    ASSERT_EQ(got.size(), prefix.size() + 8 + 1 + 6 + 4) << got;
    ASSERT_EQ(got.compare(0, prefix.size(), prefix), 0) << got;
    const std::string date = got.substr(prefix.size(), 8);
    const std::string clock = got.substr(prefix.size() + 9, 6);
    EXPECT_EQ(got[prefix.size() + 8], '_');
    EXPECT_EQ(got.substr(got.size() - 4), ".dmp");
    for (char ch : date + clock)
        EXPECT_TRUE(ch >= '0' && ch <= '9') << got;

    // The name carries the local time of the crash.
    time_t now = ::time(nullptr);
    char today[16];
    ::strftime(today, sizeof today, "%Y%m%d", ::localtime(&now));
    EXPECT_EQ(date, today);

    const std::string dump = readFile(crashDir + files[0]);
    // For the segv mode on Linux this looks for "signal: 11 (SIGSEGV)".
    EXPECT_NE(
        dump.find(std::string("signal: ") + std::to_string(c.signal) + " (" + c.signalName + ")"),
        std::string::npos)
        << dump.substr(0, 400);
    EXPECT_NE(dump.find("registers:"), std::string::npos);
    // rip is an x86-64 register, so this check holds on that architecture only.
    EXPECT_NE(dump.find("rip = 0x"), std::string::npos);
    EXPECT_NE(dump.find("trapno = 0x"), std::string::npos);
    EXPECT_NE(dump.find("stack:"), std::string::npos);
    EXPECT_NE(dump.find("vx_crash_helper"), std::string::npos); // module map and stack
    EXPECT_NE(dump.find("[stack]"), std::string::npos);         // /proc/self/maps copied

    // Passing the name of the dump just found ties the notice to that file; the next check pins
    // the wording itself.
    EXPECT_EQ(readFile(marker), vxplatform::crashNoticeText(files[0]));
    EXPECT_EQ(vxplatform::crashNoticeText("x.dmp"),
              "请联系我们,并将错误报告文件 'x.dmp' 发送给我们,谢谢!");
}

// The empty version checks that the name is still well formed: both underscores stay, as in
// "vxlive__" before the date.
INSTANTIATE_TEST_SUITE_P(Signals, AppCrash,
                         ::testing::Values(CrashCase{"segv", "1.0.0.1", SIGSEGV, "SIGSEGV"},
                                           CrashCase{"abort", "2.2.0.9", SIGABRT, "SIGABRT"},
                                           CrashCase{"segv", "", SIGSEGV, "SIGSEGV"}),
                         [](const ::testing::TestParamInfo<CrashCase>& info) {
                             // Test names must be unique and hold only letters, digits and
                             // underscores. The suffix keeps the two segv cases apart: segv, abort
                             // and segv_noVersion.
                             return std::string(info.param.mode) +
                                    (info.param.version[0] ? "" : "_noVersion");
                         });

TEST(AppCrashDump, SegvDumpNamesFaultingAddress)
{
    TempDir dir;
    const std::string crashDir = dir.path + "/";
    int status = vxtest::runChild({binDir() + "/vx_crash_helper", crashDir, "1", "segv"});
    ASSERT_TRUE(WIFSIGNALED(status));
    auto files = listDir(dir.path);
    ASSERT_EQ(files.size(), 1u);
    const std::string dump = readFile(crashDir + files[0]);
    // The helper stores to address 16, which is 10 in hexadecimal, written here with 16 digits.
    EXPECT_NE(dump.find("address: 0x0000000000000010"), std::string::npos);
    EXPECT_NE(dump.find("code: 1\n"), std::string::npos); // SEGV_MAPERR
}

namespace {

// Local time of t as yyyyMMdd_hhmmss in the zone of TZ.
std::string dumpTime(time_t t)
{
    // The same layout as in the dump's name: 8 + 1 + 6 = 15 characters, so a stamp can be compared
    // as plain text.
    char text[32];
    std::tm local{};
    ::localtime_r(&t, &local);
    ::strftime(text, sizeof text, "%Y%m%d_%H%M%S", &local);
    return text;
}

} // namespace

// The name carries the moment of the crash, in the local time of the process, not the moment the
// handler was installed.
TEST(AppCrashDump, NameCarriesTheCrashsOwnLocalTime)
{
    TempDir dir;
    const std::string crashDir = dir.path + "/";
    // Copied before TZ changes, since setenv may invalidate the pointer that getenv returned.
    const std::string oldTz = std::getenv("TZ") ? std::getenv("TZ") : "";
    ::setenv("TZ", "XYZ-8", 1); // eight hours east of UTC, whatever this machine uses
    ::tzset();
    const time_t start = ::time(nullptr);
    int status = vxtest::runChild({binDir() + "/vx_crash_helper", crashDir, "3", "segv-late"});
    const time_t end = ::time(nullptr);
    ASSERT_TRUE(WIFSIGNALED(status));
    auto files = listDir(dir.path);
    ASSERT_EQ(files.size(), 1u);
    // Skips the nine characters of "vxlive_3_" and takes the 15 of the date and time.
    const std::string stamp = files[0].substr(std::string("vxlive_3_").size(), 15);
    // The fault comes 2 s after the start and 1 s before the end (the handler's pause).
    std::vector<std::string> allowed;
    // With start 100 and end 103 only 102 is allowed; a slower run ending at 104 allows 102 and
    // 103. The texts must be made while TZ is still changed, or dumpTime would use the machine's
    // own zone.
    for (time_t t = start + 2; t <= end - 1; ++t)
        allowed.push_back(dumpTime(t));
    ::setenv("TZ", oldTz.c_str(), 1);
    // An empty TZ is not the same as none: the C library reads it as UTC, while an unset one
    // selects the system's zone.
    if (oldTz.empty())
        ::unsetenv("TZ");
    ::tzset();
    EXPECT_NE(std::find(allowed.begin(), allowed.end(), stamp), allowed.end())
        << files[0] << " start " << start << " end " << end;
}

// Two processes crashing in the same second each keep their report.
TEST(AppCrashDump, CrashesInTheSameSecondKeepTheirOwnReports)
{
    TempDir dir;
    const std::string crashDir = dir.path + "/";
    // Two seconds ahead leaves both children time to start and install their handlers; each then
    // spins until the clock reaches this second.
    const std::string at = "segv-at:" + std::to_string(::time(nullptr) + 2);
    const pid_t first = vxtest::spawnChild({binDir() + "/vx_crash_helper", crashDir, "4", at});
    const pid_t second = vxtest::spawnChild({binDir() + "/vx_crash_helper", crashDir, "4", at});
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(first, &status, 0), first);
    EXPECT_TRUE(WIFSIGNALED(status));
    ASSERT_EQ(::waitpid(second, &status, 0), second);
    EXPECT_TRUE(WIFSIGNALED(status));
    auto files = listDir(dir.path);
    // "." sorts before "_", so the plain name comes first and the one with the process id second.
    std::sort(files.begin(), files.end());
    ASSERT_EQ(files.size(), 2u);
    // Same second: the plain name and the one with the later process's id.
    const std::string plain = files[0];
    ASSERT_EQ(plain.size(), std::string("vxlive_4_yyyyMMdd_hhmmss.dmp").size()) << plain;
    const std::string stem = plain.substr(0, plain.size() - 4);
    ASSERT_EQ(files[1].compare(0, stem.size() + 1, stem + "_"), 0) << files[1];
    // Takes off the stem, the underscore and ".dmp". With a stem of 24 characters and the id 4321
    // the name has 33, and 33 - 24 - 5 leaves 4.
    const std::string pidText = files[1].substr(stem.size() + 1, files[1].size() - stem.size() - 5);
    ASSERT_TRUE(pidText == std::to_string(first) || pidText == std::to_string(second)) << files[1];
    EXPECT_NE(readFile(crashDir + files[1]).find("pid: " + pidText + "\n"), std::string::npos);
    // Either child may get the plain name, so the id in the other name decides which one it was.
    // Each report must then hold its own writer's id, which shows that neither overwrote the
    // other.
    const std::string other =
        pidText == std::to_string(first) ? std::to_string(second) : std::to_string(first);
    EXPECT_NE(readFile(crashDir + plain).find("pid: " + other + "\n"), std::string::npos);
}

// Each module is listed with its load bias and build id, and the script in scripts/ turns the
// stack back into functions and source lines from the build's debug information.
TEST(AppCrashDump, ModulesCarryBuildIdsAndTheStackSymbolizes)
{
    TempDir dir;
    const std::string crashDir = dir.path + "/";
    int status = vxtest::runChild({binDir() + "/vx_crash_helper", crashDir, "5", "segv"});
    ASSERT_TRUE(WIFSIGNALED(status));
    auto files = listDir(dir.path);
    ASSERT_EQ(files.size(), 1u);
    const std::string dump = readFile(crashDir + files[0]);

    // The helper's own build id, as the linker wrote it into the file.
    FILE* pipe = ::popen(("readelf -n '" + binDir() + "/vx_crash_helper'").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string notes;
    char line[512];
    while (std::fgets(line, sizeof line, pipe))
        notes += line;
    ::pclose(pipe);
    const size_t idAt = notes.find("Build ID: ");
    ASSERT_NE(idAt, std::string::npos) << notes;
    // "Build ID: " has 10 characters; the id runs from there to the end of the line.
    const std::string buildId = notes.substr(idAt + 10, notes.find('\n', idAt) - idAt - 10);
    const size_t modules = dump.find("modules (load bias, build id, path):\n");
    ASSERT_NE(modules, std::string::npos);
    // The search starts at the heading, so a match earlier in the dump does not count.
    const size_t listed = dump.find(" " + buildId + " " + binDir() + "/vx_crash_helper\n", modules);
    EXPECT_NE(listed, std::string::npos) << dump.substr(modules, 2000);
    // This is the library's place on a merged-/usr Debian-style x86-64 system, which the test
    // therefore expects.
    EXPECT_NE(dump.find(" /usr/lib/x86_64-linux-gnu/libc.so.6\n", modules), std::string::npos);

    // VX_SOURCE_DIR must be set, since std::string cannot be built from null. 2>&1 brings the
    // script's error output into frames, where a failed check prints it.
    const std::string command = "bash '" + std::string(std::getenv("VX_SOURCE_DIR")) +
                                "/scripts/symbolize-dump' '" + crashDir + files[0] + "' '" +
                                binDir() + "' 2>&1";
    pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string frames;
    while (std::fgets(line, sizeof line, pipe))
        frames += line;
    // pclose waits for the script and returns its status, so it comes after all output has been
    // read; 0 means the script succeeded.
    EXPECT_EQ(::pclose(pipe), 0) << frames;
    // A source position after main shows that debug information was used, not just the symbol
    // table.
    EXPECT_NE(frames.find("main at "), std::string::npos) << frames;
    EXPECT_NE(frames.find("crash_helper.cpp:"), std::string::npos) << frames;
    EXPECT_NE(frames.find("crashDumpFilter"), std::string::npos) << frames;
}
