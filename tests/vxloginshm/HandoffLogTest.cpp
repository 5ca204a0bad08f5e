// The hand-off library's error log: line format, file name, folder handling and dropped lines.
#include "HandoffLog.h"

#include "FolderFiles.h"
#include "RegexMatch.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Each byte becomes one UTF-16 unit, which is right for ASCII only; the non-ASCII folder test
// therefore adds its part as a UTF-16 literal.
std::u16string u16(const std::string& ascii)
{
    return std::u16string(ascii.begin(), ascii.end());
}

// The date the log names its file after, in local time.
std::string todayDate()
{
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // The date takes 10 characters and a terminator, so 16 are enough.
    char text[16];
    std::strftime(text, sizeof(text), "%Y-%m-%d", &local);
    return text;
}

// The library keeps one log folder for the whole process. Each test of this fixture starts with a
// fresh, empty folder set as that one, so counting the files in it shows what the test's own calls
// wrote.
class HandoffLogTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X's, so the template must be a writable array.
        char tmpl[] = "/tmp/handofflog_test_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        handofflog::setDir(u16(dir_).c_str());
    }
    void TearDown() override
    {
        // With an error code, a removal that fails does not throw out of the teardown.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string dir_;
};

struct LineCase
{
    // A positive number is printed with its system text, as in "2:" followed by strerror(2). Zero
    // and negative numbers leave that part out, and the message follows the bracket directly.
    int errnum;
    int line;
    const char* message;
    std::string expected;
};

TEST(HandoffLogLine, Format)
{
    // The expected system texts come from strerror at run time because their wording depends on
    // the C library.
    const std::vector<LineCase> cases{
        {2, 47, "createFileMapping error",
         std::string("[error 2026-12-16 09:05:01 OpenShm:47] 2:") + std::strerror(2) +
             " createFileMapping error\r\n"},
        {13, 47, "createFileMapping error",
         std::string("[error 2026-12-16 09:05:01 OpenShm:47] 13:") + std::strerror(13) +
             " createFileMapping error\r\n"},
        {0, 64, "mem is null", "[error 2026-12-16 09:05:01 OpenShm:64] mem is null\r\n"},
        {-3, 64, "mem is null", "[error 2026-12-16 09:05:01 OpenShm:64] mem is null\r\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(
            handofflog::composeLine("2026-12-16 09:05:01", "OpenShm", c.errnum, c.line, c.message),
            c.expected)
            << c.errnum;
}

TEST(HandoffLogLine, LongMessageIsCutToTheLineBuffer)
{
    const std::string message(6000, 'x');
    const std::string line =
        handofflog::composeLine("2026-12-16 09:05:01", "OpenShm", 2, 47, message.c_str());
    // The 6000 characters of the message don't fit. The line is cut to 4095 bytes, and the cut
    // falls in the message, so the closing line break survives and the next line would start on
    // its own.
    EXPECT_EQ(line.size(), 4095u);
    EXPECT_EQ(line.substr(line.size() - 2), "\r\n");
}

TEST(HandoffLogPath, FolderIsConvertedToUtf8)
{
    struct Case
    {
        std::u16string dir;
        std::string expected;
    };
    // A surrogate pair becomes one four-byte sequence. A lone surrogate becomes the replacement
    // character, bytes EF BF BD, and the "x" after it is kept. An empty folder gives a path at the
    // root of the file system.
    const std::vector<Case> cases{
        {u"", "/handoff_2026-12-16.log"},
        {u"/var/log/x", "/var/log/x/handoff_2026-12-16.log"},
        {u"/tmp/日志", "/tmp/\xE6\x97\xA5\xE5\xBF\x97/handoff_2026-12-16.log"},
        {u"/tmp/\U0001F600", "/tmp/\xF0\x9F\x98\x80/handoff_2026-12-16.log"},
        {std::u16string(u"/tmp/") + char16_t(0xD800) + u"x",
         "/tmp/\xEF\xBF\xBDx/handoff_2026-12-16.log"},
    };
    for (const auto& c : cases) {
        handofflog::setDir(c.dir.c_str());
        EXPECT_EQ(handofflog::filePath("2026-12-16"), c.expected);
    }
    // These tests have no fixture to set the folder anew, so they clear the shared setting
    // themselves.
    handofflog::setDir(u"");
}

TEST(HandoffLogDir, LongFolderIsCutKeepingItsTerminator)
{
    // The lengths sit around the limit: 1022 and 1023 units are kept whole, while 1024 and 1500
    // both come back as 1023.
    for (std::size_t n : {std::size_t(0), std::size_t(1022), std::size_t(1023), std::size_t(1024),
                          std::size_t(1500)}) {
        const std::u16string dir(n, u'd');
        handofflog::setDir(dir.c_str());
        EXPECT_EQ(handofflog::dir(), dir.substr(0, 1023)) << n;
    }
    handofflog::setDir(u"/kept");
    // Null leaves the folder as it was; only an empty string clears it.
    handofflog::setDir(nullptr);
    EXPECT_EQ(handofflog::dir(), u"/kept");
    handofflog::setDir(u"");
}

TEST_F(HandoffLogTest, TwoFailuresAppendTwoLinesToTheDaysFile)
{
    handofflog::writeError("OpenShm", 2, 47, "createFileMapping error");
    // The message is a printf-style format, so "%s" is filled in with "null" before the line is
    // written.
    handofflog::writeError("OpenShm", 0, 64, "mem is %s", "null");

    auto files = regularFilesIn(dir_);
    ASSERT_EQ(files.size(), 1u);
    std::vector<std::string> date;
    ASSERT_TRUE(regexMatch(files[0].filename().string(), kLogFilePattern, &date)) << files[0];
    const std::string content = readFile(files[0]);
    // The split falls just after the first line break, so each half must match the line pattern by
    // itself.
    const std::size_t split = content.find("\r\n") + 2;
    std::vector<std::string> first, second;
    ASSERT_TRUE(regexMatch(content.substr(0, split), logLinePattern("OpenShm", 47), &first))
        << content;
    ASSERT_TRUE(regexMatch(content.substr(split), logLinePattern("OpenShm", 64), &second))
        << content;
    // The patterns capture the date first and the text after the bracket second. The date in each
    // line must be the one in the file's name.
    EXPECT_EQ(first[0], date[0]);
    EXPECT_EQ(first[1], std::string("2:") + std::strerror(2) + " createFileMapping error\r\n");
    EXPECT_EQ(second[0], date[0]);
    EXPECT_EQ(second[1], "mem is null\r\n");
}

TEST_F(HandoffLogTest, CutFolderIsStillUsed)
{
    // A folder of exactly 1023 units ("<tmp>/./././...") followed by a part that must be cut off.
    std::string kept = dir_;
    // Each "/." adds two units and still names the same folder. The loop stops at 1021 or 1022
    // depending on whether the start was odd or even, and one or two slashes then make exactly
    // 1023.
    while (kept.size() < 1021)
        kept += "/.";
    if (kept.size() < 1023)
        kept += "/";
    if (kept.size() < 1023)
        kept += "/";
    ASSERT_EQ(kept.size(), 1023u);
    // The cut removes "/missing-folder" exactly. Were the folder used uncut, it would not exist,
    // and the line would be dropped instead of landing in the test's folder.
    handofflog::setDir(u16(kept + "/missing-folder").c_str());
    handofflog::writeError("OpenShm", 0, 64, "mem is null");
    EXPECT_EQ(regularFilesIn(dir_).size(), 1u);
}

TEST_F(HandoffLogTest, NonAsciiFolder)
{
    const std::string sub = "\xE6\x97\xA5\xE5\xBF\x97\xF0\x9F\x98\x80"; // 日志😀
    fs::create_directory(fs::path(dir_) / sub);
    // The folder was created from UTF-8 bytes but is set here in UTF-16, so the file appears in it
    // only if the conversion gives the very same bytes.
    handofflog::setDir((u16(dir_) + u"/日志\U0001F600").c_str());
    handofflog::writeError("OpenShm", 0, 64, "mem is null");
    EXPECT_EQ(regularFilesIn(fs::path(dir_) / sub).size(), 1u);
}

TEST_F(HandoffLogTest, MissingFolderDropsTheLine)
{
    // The log does not create a folder that is missing: the line is lost and nothing appears
    // beside it.
    handofflog::setDir(u16(dir_ + "/missing").c_str());
    handofflog::writeError("OpenShm", 2, 47, "createFileMapping error");
    EXPECT_TRUE(fs::is_empty(dir_));
}

TEST(HandoffLogNoFolder, WritesNoFileAnywhere)
{
    handofflog::setDir(u"");
    // What an empty folder would make of the day's file: one at the root of the file system.
    const fs::path rootFile = handofflog::filePath(todayDate());
    std::error_code ec;
    // A file of that name may already be there from elsewhere, so its presence and size are
    // compared before and after instead of requiring that it be absent.
    const bool existed = fs::exists(rootFile, ec);
    const auto sizeBefore = existed ? fs::file_size(rootFile, ec) : 0;
    handofflog::writeError("OpenShm", 2, 47, "createFileMapping error");
    EXPECT_EQ(fs::exists(rootFile, ec), existed);
    if (existed) {
        EXPECT_EQ(fs::file_size(rootFile, ec), sizeBefore);
    }
    // The other place an empty folder could lead to is the current directory, through a path
    // without a leading slash.
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof(cwd)), nullptr);
    EXPECT_FALSE(fs::exists(fs::path(cwd) / rootFile.filename(), ec));
}

// A link planted under the day's name is not followed: its target keeps its bytes.
TEST_F(HandoffLogTest, LinkInPlaceOfTheLogIsNotFollowed)
{
    const fs::path target = dir_ + "/target";
    std::ofstream(target) << "mine";
    // The link must carry the very name the next write will choose, hence today's date in local
    // time.
    fs::create_symlink(target, handofflog::filePath(todayDate()));
    handofflog::writeError("OpenShm", 2, 47, "createFileMapping error");
    EXPECT_EQ(readFile(target), "mine");
    // The link itself also stays: it is neither removed nor replaced by a regular file.
    EXPECT_TRUE(fs::is_symlink(handofflog::filePath(todayDate())));
}

TEST_F(HandoffLogTest, FileHeldByAnotherWriterLosesTheLine)
{
    handofflog::writeError("OpenShm", 0, 64, "mem is null");
    auto files = regularFilesIn(dir_);
    ASSERT_EQ(files.size(), 1u);
    const std::string before = readFile(files[0]);

    // A flock belongs to the open file description, so this second open of the file competes with
    // the log's own even within one process.
    int fd = ::open(files[0].c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    // This call has to give up rather than wait, since the lock is released only by the close
    // after it.
    handofflog::writeError("OpenShm", 2, 47, "createFileMapping error");
    ::close(fd);
    EXPECT_EQ(readFile(files[0]), before);

    // The same call succeeds once the lock is gone, so the lock alone caused the loss.
    handofflog::writeError("OpenShm", 2, 47, "createFileMapping error");
    EXPECT_GT(readFile(files[0]).size(), before.size());
}

} // namespace
