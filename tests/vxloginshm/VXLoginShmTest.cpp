// The hand-off library through its exported functions, as vxlive and VXGate use it. The block's
// bytes are checked through a mapping of our own; offsets are written out here on purpose.
#include "VXLoginShm.h"

#include "ChildProcess.h"
#include "FolderFiles.h"
#include "RegexMatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace fs = std::filesystem;

namespace {

// A request of 0x210 bytes (8 title units and 256 URL units of two bytes each), then two result
// records of 0x100000 bytes: 0x210 + 2 * 0x100000 = 0x200210.
constexpr std::size_t kBlockSize = 0x200210;
// Each result record starts with a 4-byte length and 12 zero bytes, which leaves 0x100000 - 0x10
// bytes for its characters.
constexpr std::size_t kAreaBytes = 0xFFFF0;

// Every test process gets a block name of its own (read by the library at first use), so CTest can
// run these tests in parallel; the peer inherits it.
std::string gSuffix;

// Has to give the same name the library builds for this user and suffix; otherwise RawBlock and
// blockExists() look at a different block. main() sets gSuffix before the tests run.
std::string blockName()
{
    return "/VXShow-VXGateRequestShm." + std::to_string(::geteuid()) + "." + gSuffix;
}

std::u16string u16(const std::string& ascii)
{
    return std::u16string(ascii.begin(), ascii.end());
}

// Runs through 26 consecutive characters and starts again, so a shifted or wrongly cut copy
// differs from the expected text: units(3, u'a') is "abc", and unit 26 is 'a' again.
std::u16string units(std::size_t n, char16_t first = u'A')
{
    std::u16string s;
    for (std::size_t i = 0; i < n; ++i)
        s += static_cast<char16_t>(first + i % 26);
    return s;
}

// Puts the length together from little-endian bytes: 6A 00 00 00 gives 106. The top byte is
// widened as unsigned, so that a negative length does not shift into an int's sign bit.
std::int32_t lengthAt(const unsigned char* p)
{
    return static_cast<std::int32_t>(p[0] | p[1] << 8 | p[2] << 16 |
                                     static_cast<std::uint32_t>(p[3]) << 24);
}

// The reverse of lengthAt(); going through unsigned keeps the shifts defined for negative values,
// so -5 is stored as FB FF FF FF.
void storeLengthAt(unsigned char* p, std::int32_t value)
{
    auto v = static_cast<std::uint32_t>(value);
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Our own view of the block, as another process sees it.
class RawBlock
{
public:
    // Opens without O_CREAT, so a missing block leaves ok() false instead of being created by the
    // check itself. Construct it after the call that makes the block.
    RawBlock()
    {
        fd_ = ::shm_open(blockName().c_str(), O_RDWR, 0);
        if (fd_ >= 0) {
            void* p = ::mmap(nullptr, kBlockSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
            if (p != MAP_FAILED)
                bytes_ = static_cast<unsigned char*>(p);
        }
    }
    ~RawBlock()
    {
        if (bytes_)
            ::munmap(bytes_, kBlockSize);
        if (fd_ >= 0)
            ::close(fd_);
    }
    // The destructor unmaps and closes, so a copy would release the same mapping and descriptor
    // twice.
    RawBlock(const RawBlock&) = delete;
    RawBlock& operator=(const RawBlock&) = delete;

    bool ok() const { return bytes_ != nullptr; }
    // Does no bounds or null check: assert ok() first and keep the offset below kBlockSize.
    unsigned char* at(std::size_t offset) { return bytes_ + offset; }
    // The offset is in bytes but the count is in UTF-16 units, so twice the count is copied. The
    // result may contain zeros, which the padding checks rely on.
    std::u16string unitsAt(std::size_t offset, std::size_t count)
    {
        std::u16string s(count, u'\0');
        std::memcpy(&s[0], bytes_ + offset, 2 * count);
        return s;
    }

private:
    int fd_ = -1;
    unsigned char* bytes_ = nullptr;
};

// Treats every failed open as "no block", not just a missing name.
bool blockExists()
{
    int fd = ::shm_open(blockName().c_str(), O_RDONLY, 0);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

// Runs the peer with a bounded wait; returns its exit code, or -1 when it did not end normally.
int runPeer(const std::string& mode, const std::string& logDir)
{
    const int status = vxtest::runChild({VX_PEER_PATH, mode, logDir});
    // The -1 is ruled out first because the wait macros are meaningful for a real wait status
    // alone; a peer killed by a signal also gives -1.
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Checks that the folder holds exactly one log file and that it consists of the given lines, each
// "[error <date> <time> OpenShm:<line>] <rest>" with the file named after the lines' date.
void expectLogLines(const fs::path& dir, const std::vector<std::pair<int, std::string>>& lines)
{
    // A failed ASSERT in here leaves this helper but not the calling test, which carries on with
    // its next statement.
    auto files = entriesIn(dir);
    ASSERT_EQ(files.size(), 1u);
    std::vector<std::string> fileGroups;
    ASSERT_TRUE(regexMatch(files[0].filename().string(), kLogFilePattern, &fileGroups)) << files[0];
    const std::string content = readFile(files[0]);
    std::size_t pos = 0;
    for (const auto& [lineNo, rest] : lines) {
        std::size_t end = content.find("\r\n", pos);
        ASSERT_NE(end, std::string::npos) << content;
        // The line keeps its "\r\n". Without REG_NEWLINE the pattern's final (.*) matches those
        // two characters as well, which is why the expected rest has them appended below.
        const std::string line = content.substr(pos, end + 2 - pos);
        pos = end + 2;
        std::vector<std::string> groups;
        ASSERT_TRUE(regexMatch(line, logLinePattern("OpenShm", lineNo), &groups)) << line;
        EXPECT_EQ(groups[0], fileGroups[0]);
        EXPECT_EQ(groups[1], rest + "\r\n");
    }
    // Anything after the last expected line, such as one extra log entry, leaves the position
    // short of the file's size.
    EXPECT_EQ(pos, content.size()) << content;
}

// The text the library logs for a failed open: for ENOENT on Linux it is "2:No such file or
// directory createFileMapping error".
std::string openFailure(int err)
{
    return std::to_string(err) + ":" + std::strerror(err) + " createFileMapping error";
}

// Gives each test a state without a block and a log folder of its own. A block left over from an
// earlier test would change what the open and create steps do, so both ends of a test check for
// one.
class VXLoginShmTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_FALSE(blockExists()) << "a test left the block behind";
        // mkdtemp() writes the final name into this array, so it has to be modifiable and not a
        // string literal.
        char tmpl[] = "/tmp/vxloginshm_test_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        logDir_ = tmpl;
        SetShmLogDir(u16(logDir_).c_str());
    }
    void TearDown() override
    {
        // Comes before the check so that a block this process still holds is released the normal
        // way; what remains afterwards is reported.
        Destroy();
        // Whatever a test made under its own block name goes with it, and is reported if it had
        // to be removed here: a run must not leave 2 MiB blocks in /dev/shm behind.
        if (blockExists()) {
            ADD_FAILURE() << "the test left the block " << blockName() << " behind";
            ::shm_unlink(blockName().c_str());
        }
        // With an error code, remove_all() does not throw out of TearDown when the folder cannot
        // be removed.
        std::error_code ec;
        fs::remove_all(logDir_, ec);
    }

    std::string logDir_;
};

// --- request -------------------------------------------------------------------------------------

struct RequestCase
{
    // Lengths of the texts passed in, counted in UTF-16 units before any cut.
    std::size_t titleUnits;
    std::size_t urlUnits;
};

// GoogleTest finds this by argument lookup and prints the case as "9/257" rather than as raw
// bytes.
void PrintTo(const RequestCase& c, std::ostream* os)
{
    *os << c.titleUnits << "/" << c.urlUnits;
}

class VXLoginShmRequest : public VXLoginShmTest, public ::testing::WithParamInterface<RequestCase>
{
};

// Covers texts shorter than, equal to and longer than their fields. With 9/257 the block holds 8
// and 256 units and no terminator; with 6/40 the last 2 title units and 216 URL units must be
// zero.
TEST_P(VXLoginShmRequest, FieldsAreCutToTheirSizeWithoutTerminator)
{
    const auto c = GetParam();
    const std::u16string title = units(c.titleUnits, u'a');
    const std::u16string url = units(c.urlUnits, u'A');
    ASSERT_TRUE(WriteRequest(title.c_str(), url.c_str()));

    RawBlock raw;
    ASSERT_TRUE(raw.ok());
    const std::size_t t = std::min<std::size_t>(c.titleUnits, 8);
    const std::size_t u = std::min<std::size_t>(c.urlUnits, 256);
    EXPECT_EQ(raw.unitsAt(0x000, 8), title.substr(0, t) + std::u16string(8 - t, u'\0'));
    EXPECT_EQ(raw.unitsAt(0x010, 256), url.substr(0, u) + std::u16string(256 - u, u'\0'));
    // A fresh request has no result yet, so the first result length must read as zero.
    EXPECT_EQ(lengthAt(raw.at(0x210)), 0);

    // The reader gets exactly the two fields, nothing more.
    std::u16string titleOut(8 + 4, u'#'), urlOut(256 + 4, u'#');
    ASSERT_TRUE(ReadRequest(&titleOut[0], &urlOut[0]));
    // Four '#' units follow each field in the output buffers; they must survive, which shows that
    // the reader neither writes past the field nor adds a terminator.
    EXPECT_EQ(titleOut, raw.unitsAt(0x000, 8) + u"####");
    EXPECT_EQ(urlOut, raw.unitsAt(0x010, 256) + u"####");
}

INSTANTIATE_TEST_SUITE_P(Lengths, VXLoginShmRequest,
                         ::testing::Values(RequestCase{0, 0}, RequestCase{6, 40},
                                           RequestCase{7, 255}, RequestCase{8, 256},
                                           RequestCase{9, 257}, RequestCase{30, 2000}),
                         [](const auto& info) {
                             return "title" + std::to_string(info.param.titleUnits) + "_url" +
                                    std::to_string(info.param.urlUnits);
                         });

TEST_F(VXLoginShmTest, SecondWriteRequestStartsFromAZeroedBlock)
{
    // Fills both request fields and parts of both result areas, so that leftovers would show up
    // after the second request.
    ASSERT_TRUE(WriteRequest(units(8).c_str(), units(256).c_str()));
    ASSERT_TRUE(WriteResult(units(3000).c_str(), units(500).c_str()));
    ASSERT_TRUE(WriteRequest(u"t", u"u"));

    RawBlock raw;
    ASSERT_TRUE(raw.ok());
    std::vector<std::size_t> nonZero;
    for (std::size_t i = 0; i < kBlockSize; ++i)
        if (*raw.at(i) != 0)
            nonZero.push_back(i);
    // Each one-letter text has a single non-zero byte, the low byte of its first unit, so just the
    // first bytes of title and URL may differ from zero.
    EXPECT_EQ(nonZero, (std::vector<std::size_t>{0x000, 0x010}));
}

TEST_F(VXLoginShmTest, BlockIsPrivateToTheUserWhateverTheUmask)
{
    // Mask 0 removes nothing from the mode asked for, while 0277 would reduce a plain 0600
    // creation to 0400. The block must come out as 0600 in each case.
    for (mode_t mask : {mode_t(0), mode_t(022), mode_t(0277)}) {
        SCOPED_TRACE(mask);
        // The umask belongs to the whole process, so it is put back before the assertion below can
        // leave the test.
        mode_t old = ::umask(mask);
        bool written = WriteRequest(u"t", u"u");
        ::umask(old);
        ASSERT_TRUE(written);
        int fd = ::shm_open(blockName().c_str(), O_RDONLY, 0);
        ASSERT_GE(fd, 0);
        struct stat st
        {
        };
        ASSERT_EQ(::fstat(fd, &st), 0);
        ::close(fd);
        // The wide mask also takes in the set-id and sticky bits, which must be clear too.
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_uid, ::geteuid());
        EXPECT_EQ(st.st_size, static_cast<off_t>(kBlockSize));
        // Removing the block in each round makes the next mask apply to a new creation rather than
        // to an existing block.
        ASSERT_TRUE(Destroy());
        EXPECT_FALSE(blockExists());
    }
}

TEST_F(VXLoginShmTest, DestroyWithNothingHeldIsHarmless)
{
    EXPECT_TRUE(Destroy());
    EXPECT_TRUE(Destroy());
}

// --- result --------------------------------------------------------------------------------------

TEST_F(VXLoginShmTest, ResultLayout)
{
    ASSERT_TRUE(WriteRequest(u"t", u"u"));
    ASSERT_TRUE(WriteResult(u"abc", u"k=1"));

    RawBlock raw;
    ASSERT_TRUE(raw.ok());
    // The text's stored length counts 100 extra zero bytes: three units give 2 * 3 + 100 = 106
    // bytes, or the 53 units read next. The cookie's length has no such extra.
    EXPECT_EQ(lengthAt(raw.at(0x210)), 2 * 3 + 100);
    EXPECT_EQ(raw.unitsAt(0x220, 53), u"abc" + std::u16string(50, u'\0'));
    EXPECT_EQ(lengthAt(raw.at(0x100210)), 2 * 3);
    EXPECT_EQ(raw.unitsAt(0x100220, 3), u"k=1");
    // The 12 bytes between each length and its characters must stay zero.
    for (std::size_t off : {std::size_t(0x214), std::size_t(0x100214)})
        EXPECT_TRUE(std::all_of(raw.at(off), raw.at(off + 12), [](unsigned char b) { return !b; }));
}

// Dirties the text area first, because in a fresh block the zeros would be there even if
// WriteResult did not write them.
TEST_F(VXLoginShmTest, ShorterTextZeroesTheRestOfItsStoredLength)
{
    ASSERT_TRUE(WriteRequest(u"t", u"u"));
    RawBlock raw;
    ASSERT_TRUE(raw.ok());
    std::memset(raw.at(0x220), 0x55, 400);
    ASSERT_TRUE(WriteResult(u"ab", u""));
    // Two characters and the 100 extra bytes make 104 bytes, or 52 units. The byte right after
    // them must still hold the fill, so the write ends exactly at the stored length.
    EXPECT_EQ(raw.unitsAt(0x220, 52), u"ab" + std::u16string(50, u'\0'));
    EXPECT_EQ(*raw.at(0x220 + 104), 0x55);
    EXPECT_EQ(lengthAt(raw.at(0x100210)), 0);
}

struct CapacityCase
{
    bool cookie;
    // Room offered to the reader, in bytes and not in UTF-16 units.
    int capacity;
    bool expected;
};

void PrintTo(const CapacityCase& c, std::ostream* os)
{
    *os << (c.cookie ? "cookie " : "text ") << c.capacity;
}

class VXLoginShmCapacity : public VXLoginShmTest, public ::testing::WithParamInterface<CapacityCase>
{
};

// The capacity goes in as the room available and comes back as the stored length, even on refusal.
// With 105 bytes for the 106-byte text the call returns false, sets 106 and leaves the buffer
// alone, so a caller can retry with enough room.
TEST_P(VXLoginShmCapacity, StoredLengthIsAlwaysReported)
{
    const auto c = GetParam();
    ASSERT_TRUE(WriteRequest(u"t", u"u"));
    ASSERT_TRUE(WriteResult(u"abc", u"k=1"));
    // "abc" is stored as 2 * 3 + 100 bytes, "k=1" as 2 * 3.
    const int stored = c.cookie ? 6 : 106;

    std::vector<unsigned char> out(8192, 0xEE);
    int capacity = c.capacity;
    auto get = c.cookie ? GetResult2 : GetResult;
    EXPECT_EQ(get(reinterpret_cast<char16_t*>(out.data()), &capacity), c.expected);
    EXPECT_EQ(capacity, stored);

    RawBlock raw;
    ASSERT_TRUE(raw.ok());
    const unsigned char* area = raw.at(c.cookie ? 0x100220 : 0x220);
    // A refused call must copy nothing at all, not a shortened text; the 0xEE fill reveals any
    // stray write.
    const std::size_t copied = c.expected ? stored : 0;
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + copied, area));
    EXPECT_TRUE(
        std::all_of(out.begin() + copied, out.end(), [](unsigned char b) { return b == 0xEE; }));
}

INSTANTIATE_TEST_SUITE_P(
    Capacities, VXLoginShmCapacity,
    ::testing::Values(CapacityCase{false, 106, true}, CapacityCase{false, 105, false},
                      CapacityCase{false, 4096, true}, CapacityCase{false, 0, false},
                      CapacityCase{false, -1, false}, CapacityCase{true, 6, true},
                      CapacityCase{true, 5, false}, CapacityCase{true, 4096, true}),
    [](const auto& info) {
        // GoogleTest names allow no minus sign, so -1 becomes "Minus1".
        const int cap = info.param.capacity;
        return std::string(info.param.cookie ? "cookie" : "text") + "_capacity" +
               (cap < 0 ? "Minus" + std::to_string(-cap) : std::to_string(cap));
    });

// A stored length of zero is a successful, empty answer and not an error. A caller therefore has
// to look at the capacity, since the return value alone does not tell that no result has arrived.
TEST_F(VXLoginShmTest, NeverWrittenResultIsEmpty)
{
    ASSERT_TRUE(WriteRequest(u"VX直播伴侣", u"https://example.test/login"));
    std::u16string out(4096, u'#');
    for (auto get : {GetResult, GetResult2}) {
        int capacity = 4096;
        EXPECT_TRUE(get(&out[0], &capacity));
        EXPECT_EQ(capacity, 0);
    }
    // Not even a terminator is written for an empty result.
    EXPECT_EQ(out, std::u16string(4096, u'#'));
}

// Texts too long for their area are cut to it; the neighbouring fields stay intact.
class VXLoginShmLongText : public VXLoginShmTest, public ::testing::WithParamInterface<std::size_t>
{
};

// The characters are cut but the stored lengths are not. With 524580 units the lengths are 1049260
// and 1049160 bytes, although an area holds 1048560, so a reader must limit its copy by the area
// as well.
TEST_P(VXLoginShmLongText, TextAndCookieAreCutToTheirArea)
{
    const std::size_t n = GetParam();
    const std::u16string text = units(n, u'a');
    const std::u16string cookie = units(n, u'A');
    ASSERT_TRUE(WriteRequest(u"t", u"u"));
    ASSERT_TRUE(WriteResult(text.c_str(), cookie.c_str()));

    RawBlock raw;
    ASSERT_TRUE(raw.ok());
    EXPECT_EQ(lengthAt(raw.at(0x210)), static_cast<std::int32_t>(2 * n + 100));
    EXPECT_EQ(lengthAt(raw.at(0x100210)), static_cast<std::int32_t>(2 * n));
    const std::size_t areaUnits = kAreaBytes / 2;
    std::u16string expectedText = text.substr(0, areaUnits);
    // Pads the expectation with zeros when the text is one unit shorter than the area; for the
    // longer cases it changes nothing.
    expectedText.resize(areaUnits, u'\0');
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings, over half a million
    // units each, on a mismatch.
    EXPECT_TRUE(raw.unitsAt(0x220, areaUnits) == expectedText);
    EXPECT_TRUE(raw.unitsAt(0x100220, std::min(n, areaUnits)) == cookie.substr(0, areaUnits));

    // The reader never copies beyond the area, even when told there is room.
    for (auto get : {GetResult, GetResult2}) {
        // The 256 bytes beyond the area's size catch a copy that trusts the stored length.
        std::vector<unsigned char> out(kAreaBytes + 256, 0xEE);
        int capacity = INT_MAX;
        ASSERT_TRUE(get(reinterpret_cast<char16_t*>(out.data()), &capacity));
        // By now the capacity holds the stored length, which can exceed the area, so the expected
        // copy is limited here too.
        const std::size_t copied = std::min<std::size_t>(capacity, kAreaBytes);
        EXPECT_TRUE(std::all_of(out.begin() + copied, out.end(),
                                [](unsigned char b) { return b == 0xEE; }));
    }
}

INSTANTIATE_TEST_SUITE_P(Units, VXLoginShmLongText,
                         ::testing::Values(kAreaBytes / 2 - 1, kAreaBytes / 2,
                                           kAreaBytes / 2 + 300),
                         [](const auto& info) { return "units" + std::to_string(info.param); });

// A stored length that lies (larger than the area, or negative) never steers a copy.
struct StoredLengthCase
{
    const char* name;
    bool cookie;
    // Length planted in the block by hand, in place of the one WriteResult would store.
    std::int32_t stored;
    int capacity;
    bool expected;
    // Number of bytes that must reach the output buffer.
    std::size_t copied;
};

void PrintTo(const StoredLengthCase& c, std::ostream* os)
{
    *os << c.name;
}

class VXLoginShmStoredLength : public VXLoginShmTest,
                               public ::testing::WithParamInterface<StoredLengthCase>
{
};

TEST_P(VXLoginShmStoredLength, CopyStaysWithinTheArea)
{
    const auto c = GetParam();
    ASSERT_TRUE(WriteRequest(u"t", u"u"));
    RawBlock raw;
    ASSERT_TRUE(raw.ok());
    // Different fills for the two areas show that the bytes came from the right one.
    std::memset(raw.at(0x220), 0x11, kAreaBytes);
    std::memset(raw.at(0x100220), 0x22, kAreaBytes);
    storeLengthAt(raw.at(c.cookie ? 0x100210 : 0x210), c.stored);

    std::vector<unsigned char> out(kAreaBytes + 256, 0xEE);
    int capacity = c.capacity;
    auto get = c.cookie ? GetResult2 : GetResult;
    EXPECT_EQ(get(reinterpret_cast<char16_t*>(out.data()), &capacity), c.expected);
    // The planted length is reported unchanged, even when it is negative or larger than the area.
    EXPECT_EQ(capacity, c.stored);
    const unsigned char fill = c.cookie ? 0x22 : 0x11;
    EXPECT_TRUE(std::all_of(out.begin(), out.begin() + c.copied,
                            [=](unsigned char b) { return b == fill; }));
    EXPECT_TRUE(
        std::all_of(out.begin() + c.copied, out.end(), [](unsigned char b) { return b == 0xEE; }));
}

// The room is compared with the stored length as signed numbers: for -5, a capacity of 0 is enough
// and nothing is copied, while -10 is refused. An accepted length beyond the area copies
// kAreaBytes.
INSTANTIATE_TEST_SUITE_P(
    Lies, VXLoginShmStoredLength,
    ::testing::Values(StoredLengthCase{"textHuge", false, INT32_MAX, INT_MAX, true, kAreaBytes},
                      StoredLengthCase{"cookieHuge", true, INT32_MAX, INT_MAX, true, kAreaBytes},
                      StoredLengthCase{"textBeyondArea", false, 0x100000, 0x100000, true,
                                       kAreaBytes},
                      StoredLengthCase{"textHugeRefused", false, INT32_MAX, 4096, false, 0},
                      StoredLengthCase{"textNegative", false, -5, 0, true, 0},
                      StoredLengthCase{"cookieNegative", true, -5, 4096, true, 0},
                      StoredLengthCase{"textNegativeRefused", false, -5, -10, false, 0},
                      StoredLengthCase{"cookieMinimum", true, INT32_MIN, INT_MIN, true, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// --- null arguments ------------------------------------------------------------------------------

TEST_F(VXLoginShmTest, NullArgumentsGiveFalse)
{
    char16_t title[8] = {}, url[256] = {}, out[64] = {};
    // In bytes: 64 units make 128.
    int capacity = sizeof(out);
    const std::vector<std::pair<const char*, std::function<bool()>>> calls{
        {"WriteRequest title", [] { return WriteRequest(nullptr, u"u"); }},
        {"WriteRequest url", [] { return WriteRequest(u"t", nullptr); }},
        {"ReadRequest title", [&] { return ReadRequest(nullptr, url); }},
        {"ReadRequest url", [&] { return ReadRequest(title, nullptr); }},
        {"WriteResult text", [] { return WriteResult(nullptr, u"c"); }},
        {"WriteResult cookie", [] { return WriteResult(u"t", nullptr); }},
        {"GetResult out", [&] { return GetResult(nullptr, &capacity); }},
        {"GetResult capacity", [&] { return GetResult(out, nullptr); }},
        {"GetResult2 out", [&] { return GetResult2(nullptr, &capacity); }},
        {"GetResult2 capacity", [&] { return GetResult2(out, nullptr); }},
    };
    // The block and a result must exist before the calls run, so that each false comes from the
    // null argument and not from a failed open.
    ASSERT_TRUE(WriteRequest(u"t", u"u"));
    ASSERT_TRUE(WriteResult(u"text", u"cookie"));
    for (const auto& [name, call] : calls)
        EXPECT_FALSE(call()) << name;

    // The block written before is untouched and still answers.
    char16_t text[64] = {};
    capacity = sizeof(text);
    EXPECT_TRUE(GetResult(text, &capacity));
    // "text" has four units, so 108 bytes are stored, which fits the 128 offered.
    EXPECT_EQ(capacity, 2 * 4 + 100);

    // A null folder leaves the log folder as it was.
    SetShmLogDir(nullptr);
    // With the block gone the next read has to fail and log, which shows where the log goes.
    // Finding exactly one line also shows that the null calls above logged nothing.
    ASSERT_TRUE(Destroy());
    EXPECT_FALSE(ReadRequest(title, url));
    expectLogLines(logDir_, {{47, openFailure(ENOENT)}});
}

// --- open step and error log ---------------------------------------------------------------------

TEST_F(VXLoginShmTest, FailedOpenWithoutBlockWritesOneLinePerFailure)
{
    char16_t title[8] = {}, url[256] = {};
    EXPECT_FALSE(ReadRequest(title, url));
    EXPECT_FALSE(WriteResult(u"text", u"cookie"));
    // Both calls try to open the block and each failure adds its own line to the same file;
    // neither call may create a block.
    expectLogLines(logDir_, {{47, openFailure(ENOENT)}, {47, openFailure(ENOENT)}});
    EXPECT_FALSE(blockExists());
}

TEST_F(VXLoginShmTest, FailedOpenInAnotherProcessWritesItsLog)
{
    char tmpl[] = "/tmp/vxloginshm_peer_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string peerDir = tmpl;
    // The peer gets its own log folder, so its line can be told apart from anything this process
    // would log.
    EXPECT_EQ(runPeer("read", peerDir), 1);
    expectLogLines(peerDir, {{47, openFailure(ENOENT)}});
    EXPECT_TRUE(entriesIn(logDir_).empty());
    fs::remove_all(peerDir);
}

TEST_F(VXLoginShmTest, FailedMapWritesTheMemLineWithoutErrorNumber)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's own reservations leave no room for an address-space limit";
#endif
    // The block must exist so that the peer gets past the open step and fails at the mapping,
    // which logs a different line.
    ASSERT_TRUE(WriteRequest(u"t", u"u"));
    char tmpl[] = "/tmp/vxloginshm_peer_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string peerDir = tmpl;
    EXPECT_EQ(runPeer("nomem", peerDir), 1);
    expectLogLines(peerDir, {{64, "mem is null"}});
    fs::remove_all(peerDir);
}

// A block under our name that is not this user's private, right-sized block is refused.
struct ForeignCase
{
    const char* what;
    mode_t mode;
    off_t size;
    bool otherOwner;
    // The errno value expected in the log line for this kind of block.
    int error;
};

void PrintTo(const ForeignCase& c, std::ostream* os)
{
    *os << c.what;
}

class VXLoginShmForeign : public VXLoginShmTest, public ::testing::WithParamInterface<ForeignCase>
{
};

TEST_P(VXLoginShmForeign, OpenIsRefused)
{
    const auto c = GetParam();
    // Changing a file's owner needs privileges, so this case is skipped for ordinary users.
    if (c.otherOwner && ::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give the block to another user";
    }
    int fd = ::shm_open(blockName().c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    // Sets the exact mode, since the umask may have removed bits from the one given at creation.
    ASSERT_EQ(::fchmod(fd, c.mode), 0);
    ASSERT_EQ(::ftruncate(fd, c.size), 0);
    if (c.otherOwner) {
        ASSERT_EQ(::fchown(fd, 65534, 65534), 0);
    }
    ::close(fd);

    char16_t title[8] = {}, url[256] = {};
    EXPECT_FALSE(ReadRequest(title, url));
    std::vector<std::pair<int, std::string>> lines{{47, openFailure(c.error)}};
    // The wrong-size case is left out here because a writer replaces its own block of the wrong
    // size, as WriterTakesOverItsOwnStaleBlock checks.
    if (c.error == EACCES) {
        // Someone else's block is neither taken over nor removed.
        EXPECT_FALSE(WriteRequest(u"t", u"u"));
        lines.push_back({47, openFailure(EACCES)});
        // The return value does not matter here; what counts is that the block is still there
        // afterwards.
        Destroy();
        EXPECT_TRUE(blockExists());
    }
    expectLogLines(logDir_, lines);
    ::shm_unlink(blockName().c_str());
}

// The EACCES cases have the correct size, so the mode or the owner is the sole reason for their
// refusal.
INSTANTIATE_TEST_SUITE_P(
    Blocks, VXLoginShmForeign,
    ::testing::Values(ForeignCase{"wrongSize", 0600, 100, false, EINVAL},
                      ForeignCase{"readableByOthers", 0644, 0x200210, false, EACCES},
                      // Any right for the group or for others is refused.
                      ForeignCase{"groupReadable", 0640, 0x200210, false, EACCES},
                      ForeignCase{"groupWritable", 0620, 0x200210, false, EACCES},
                      ForeignCase{"groupExecutable", 0610, 0x200210, false, EACCES},
                      ForeignCase{"othersWritable", 0602, 0x200210, false, EACCES},
                      ForeignCase{"othersExecutable", 0601, 0x200210, false, EACCES},
                      ForeignCase{"otherOwner", 0600, 0x200210, true, EACCES}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(VXLoginShmTest, WriterTakesOverItsOwnStaleBlock)
{
    int fd = ::shm_open(blockName().c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    // 100 bytes is not the block's size, so a reader would refuse this block with EINVAL.
    ASSERT_EQ(::ftruncate(fd, 100), 0);
    ::close(fd);

    ASSERT_TRUE(WriteRequest(u"t", u"u"));
    RawBlock raw;
    ASSERT_TRUE(raw.ok());
    EXPECT_EQ(raw.unitsAt(0, 1), u"t");
    ASSERT_TRUE(Destroy());
    EXPECT_FALSE(blockExists());
    // Replacing the stale block is part of a normal write and must not leave an error line.
    EXPECT_TRUE(entriesIn(logDir_).empty());
}

// --- two processes -------------------------------------------------------------------------------

TEST_F(VXLoginShmTest, HandOffToAnotherProcessAndBack)
{
    const std::u16string url = u"https://example.test/qq/login?state=1";
    ASSERT_TRUE(WriteRequest(u"VX直播伴侣", url.c_str()));

    char tmpl[] = "/tmp/vxloginshm_peer_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string peerDir = tmpl;
    // The peer reads the request and writes a result into the same block; exit code 0 and an empty
    // log folder mean that its steps worked.
    ASSERT_EQ(runPeer("gate", peerDir), 0);
    EXPECT_TRUE(entriesIn(peerDir).empty());
    fs::remove_all(peerDir);

    // The reader's Destroy leaves the block to its writer.
    EXPECT_TRUE(blockExists());

    std::u16string out(4096, u'\0');
    // Counted in bytes, so this offers half of the buffer's 4096 units.
    int capacity = 4096;
    ASSERT_TRUE(GetResult(&out[0], &capacity));
    const std::u16string expected = u"{\"title\":\"VX直播伴侣\",\"url\":\"" + url + u"\"}";
    EXPECT_EQ(capacity, static_cast<int>(2 * expected.size() + 100));
    // The 100 zero bytes stored after the text terminate it, so it can be read as a C string.
    EXPECT_EQ(std::u16string(out.c_str()), expected);

    std::u16string cookie(64, u'\0');
    capacity = 128;
    ASSERT_TRUE(GetResult2(&cookie[0], &capacity));
    // The cookie has no terminator of its own; its end comes from the reported bytes, here 24 / 2
    // = 12 units.
    EXPECT_EQ(cookie.substr(0, capacity / 2), u"session=peer");

    ASSERT_TRUE(Destroy());
    EXPECT_FALSE(blockExists());
}

// --- exports -------------------------------------------------------------------------------------

TEST(VXLoginShmLibrary, ExportsExactlyTheSevenFunctions)
{
    // Lists the symbols the library defines in its dynamic table, which are the ones other
    // programs can link to.
    const std::string command = std::string("nm -D --defined-only '") + VX_SHM_LIBRARY + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::set<std::string> names;
    char line[512];
    while (std::fgets(line, sizeof(line), pipe)) {
        std::istringstream fields(line);
        std::string address, type, name;
        if (fields >> address >> type >> name) {
            // "T" marks a global function in the code section; an exported variable or weak symbol
            // has another letter and fails here.
            EXPECT_EQ(type, "T") << name;
            names.insert(name);
        }
    }
    // A non-zero status means that nm itself failed, so the collected names would say nothing
    // about the library.
    ASSERT_EQ(::pclose(pipe), 0);
    // Comparing whole sets catches an accidental extra export as well as a missing one.
    EXPECT_EQ(names, (std::set<std::string>{"WriteRequest", "ReadRequest", "WriteResult",
                                            "GetResult", "GetResult2", "Destroy", "SetShmLogDir"}));
}

} // namespace

int main(int argc, char** argv)
{
    // The process id keeps names apart between test programs running at the same time. The
    // variable must be set before the first library call, or the library and blockName() would use
    // different names.
    gSuffix = "t" + std::to_string(::getpid());
    ::setenv("VXLOGINSHM_NAME_SUFFIX", gSuffix.c_str(), 1);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
