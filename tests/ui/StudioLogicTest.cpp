// The studio's logic apart from its widgets: the live road's decisions, the status-bar texts and
// memory figure, the log archive and the expiry of old logs.
#include "LiveRoad.h"
#include "LogFiles.h"
#include "StatusFormat.h"

#include <JlCompress.h>
#include <quazip.h>
#include <quazipfile.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

// Checks the studio's decisions and file handling with plain function calls, without a window,
// server or stream. The live-road functions take a state and an event and return a list of steps;
// show() turns that list into one line of text, which a table of named cases compares with the
// expected line. The status-bar tests feed fixed samples and meminfo text to the formatters, and
// take one reading from the running machine. The log tests build their files in a temporary
// folder, set their ages by hand and look at what is left on disk or in the archive.
inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace {

using LiveRoad::Step;
using K = Step::Kind;

// The steps as a readable list: "SetState:0 RequestPushStream Notice:<line1>|<line2>".
std::string show(const LiveRoad::Steps& steps)
{
    // Indexed by the numeric value of Step::Kind, so the order here must be that of the enum. A
    // kind inserted in the enum but not here shifts the later names, and one past the end reads
    // outside the array.
    static const char* names[] = {"SetState",
                                  "RequestPushStream",
                                  "RequestPushStreamLater",
                                  "RequestStartLive",
                                  "RequestStopLive",
                                  "RequestStopLiveNoReply",
                                  "StoreUrl",
                                  "StartStream",
                                  "StopStream",
                                  "SaveScene",
                                  "RequestPkInfo",
                                  "StartReporter",
                                  "FinalReport",
                                  "RemoveCohostAsync",
                                  "UploadLogs",
                                  "Notice"};
    std::string out;
    for (const Step& s : steps) {
        // The space goes before every step but the first, so an empty list gives an empty string,
        // which is how the table writes "nothing happens".
        if (!out.empty())
            out += ' ';
        out += names[s.kind];
        // Only these two kinds print their number: the state to enter, or the delay in
        // milliseconds, as in "RequestPushStreamLater:500".
        if (s.kind == K::SetState || s.kind == K::RequestPushStreamLater)
            out += ":" + std::to_string(s.value);
        if (s.kind == K::StoreUrl)
            out += ":" + s.text.toStdString();
        // The bar is written even when the second line is empty, so such a notice ends in "|" in
        // the expected text.
        if (s.kind == K::Notice)
            out += ":" + s.text.toStdString() + "|" + s.text2.toStdString();
    }
    return out;
}

// Shared by the button's stop and by the stream failures while living. It has no trailing space,
// so a case that adds a notice starts its own part with one.
const std::string kStopRoad = "FinalReport RemoveCohostAsync SetState:2 UploadLogs StopStream "
                              "RequestStopLive";

struct RoadCase
{
    const char* name;
    // Called in the test body, not while the table is built, so a failure is reported under the
    // case's own name.
    std::function<LiveRoad::Steps()> event;
    // The whole expected list in the format of show(); empty when the event must lead to no step.
    std::string steps;
};

// Found by GoogleTest through the argument's type; prints the case name in place of the raw bytes
// of the struct.
void PrintTo(const RoadCase& c, std::ostream* os)
{
    *os << c.name;
}

class LiveRoadTable : public ::testing::TestWithParam<RoadCase>
{
};

TEST_P(LiveRoadTable, StepsInOrder)
{
    // One string comparison covers the kinds, their values and their order, so swapping two steps
    // fails the case.
    EXPECT_EQ(show(GetParam().event()), GetParam().steps);
}

using namespace LiveRoad;

// The state decides what a reply means. A stop reply while Requesting belongs to a programme left
// live: 200 asks for the push address again, 9 ends in a notice. While Stopping, even code 500
// just leads to state 3. Case names become part of the test names, so they must be unique and hold
// only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Events, LiveRoadTable,
    ::testing::Values(
        RoadCase{"ButtonIdleStarts", [] { return liveButton(Idle); },
                 "SetState:0 RequestPushStream SaveScene"},
        RoadCase{"ButtonLivingStops", [] { return liveButton(Living); }, kStopRoad},
        RoadCase{"PushOk", [] { return pushStreamReply(Requesting, 200, "", "rtmp://h/live/k"); },
                 "StoreUrl:rtmp://h/live/k RequestStartLive"},
        RoadCase{"PushStillLiveStopsFirst",
                 [] { return pushStreamReply(Requesting, -1133, "", ""); }, "RequestStopLive"},
        RoadCase{"PushClockRejectedAsksAgainLater",
                 [] { return pushStreamReply(Requesting, -12, "", ""); },
                 "RequestPushStreamLater:500"},
        RoadCase{"PushNetwork", [] { return pushStreamReply(Requesting, -10001, "", ""); },
                 "Notice:获取流地址失败,code=-10001|请检查网络 SetState:3"},
        RoadCase{"PushOther", [] { return pushStreamReply(Requesting, 77, "忙", ""); },
                 "Notice:获取流地址失败,code=77|忙 SetState:3"},
        RoadCase{"PushAfterHardStop", [] { return pushStreamReply(Idle, 200, "", "rtmp://x/a/b"); },
                 ""},
        RoadCase{"StartOk", [] { return startLiveReply(Requesting, 200, ""); },
                 "StartStream RequestPkInfo SetState:1 StartReporter"},
        RoadCase{"StartFails", [] { return startLiveReply(Requesting, 500, "x"); },
                 "SetState:3 Notice:开播失败|code=500,msg=x"},
        RoadCase{"StopReplyEndsTheStopRoad", [] { return stopLiveReply(Stopping, 500, ""); },
                 "SetState:3"},
        RoadCase{"StopOfLeftLiveOkAsksAgain", [] { return stopLiveReply(Requesting, 200, ""); },
                 "RequestPushStream"},
        RoadCase{"StopOfLeftLiveFails", [] { return stopLiveReply(Requesting, 9, "no"); },
                 "Notice:节目已开播,停播失败|code=9,msg=no SetState:3"},
        RoadCase{"StreamNormalStop", [] { return streamStopped(Living, 0, ""); }, ""},
        RoadCase{"StreamLost", [] { return streamStopped(Living, -5, "gone"); },
                 kStopRoad + " Notice:与服务器断开连接，请检查网络!|gone"},
        RoadCase{"StreamConnectFailed", [] { return streamStopped(Living, -2, ""); },
                 kStopRoad + " Notice:连接服务器异常,请检查网络!|"},
        RoadCase{"StreamBadAddress", [] { return streamStopped(Living, -1, ""); },
                 kStopRoad + " Notice:流地址异常|"},
        RoadCase{"StreamOtherCode", [] { return streamStopped(Living, -3, "e"); },
                 kStopRoad + " Notice:推流失败,code=-3|e"},
        RoadCase{"StreamStoppedWhileIdleStartsNothing", [] { return streamStopped(Idle, -5, ""); },
                 ""},
        RoadCase{"HardStop", [] { return hardStop(Living); },
                 "SetState:3 StopStream RequestStopLiveNoReply"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LiveRoadButton, TextAndEnabledFollowTheState)
{
    // The button is disabled in the two passing states, so a second click cannot start or stop
    // again before the reply arrives.
    const struct
    {
        int state;
        const char* text;
        bool enabled;
    } cases[] = {{Idle, "开始直播", true},
                 {Requesting, "开始直播...", false},
                 {Living, "结束直播", true},
                 {Stopping, "停播中...", false}};
    for (const auto& c : cases) {
        EXPECT_EQ(buttonText(c.state), QString::fromUtf8(c.text)) << c.state;
        EXPECT_EQ(buttonEnabled(c.state), c.enabled) << c.state;
    }
}

// ---- status bar ----

TEST(StatusTexts, FormatsEveryLabel)
{
    StatusSample s;
    // Rounded to one decimal: 12.46 becomes 12.5.
    s.cpu = 12.46;
    s.fps = 25;
    // Cut, not rounded: 1479.9 shows as 1479. The live test builds its expected label with the
    // same int conversion.
    s.kbps = 1479.9;
    s.dropped = 3;
    s.dropRate = 0.24;
    s.memory = 47;
    // 3723 = 1 * 3600 + 2 * 60 + 3, hence 01:02:03.
    s.liveSeconds = 3723;
    const StatusTexts t = formatStatus(s);
    EXPECT_EQ(t.cpu, "CPU: 12.5%");
    EXPECT_EQ(t.fps, "帧率:25");
    EXPECT_EQ(t.rate, "码率:1479kb/s");
    EXPECT_EQ(t.dropped, "丢帧:3(0.2%)");
    EXPECT_EQ(t.memory, "内存:47%");
    EXPECT_EQ(t.liveTime, "01:02:03");
}

TEST(StatusTexts, DurationFields)
{
    // Hours do not wrap at a day and may take three digits: 360000 seconds give 100:00:00.
    const std::pair<int64_t, const char*> cases[] = {
        {0, "00:00:00"}, {59, "00:00:59"}, {3600 * 100, "100:00:00"}, {3600 * 99 + 61, "99:01:01"}};
    for (const auto& [seconds, text] : cases)
        EXPECT_EQ(formatLiveTime(seconds), text) << seconds;
}

TEST(StatusMemory, LoadFromMeminfo)
{
    // The load is the share of the total that is not available: (16000000 - 4000000) / 16000000 =
    // 75%. MemFree must not be used, as its 1 kB would give 99. A load of 99.9% is cut to 99, and
    // a missing field gives 0 rather than a division by zero or a full bar.
    const std::pair<const char*, int> cases[] = {
        {"MemTotal:       16000000 kB\nMemFree:  1 kB\nMemAvailable:    4000000 kB\n", 75},
        {"MemTotal: 1000 kB\nMemAvailable: 1000 kB\n", 0},
        {"MemTotal: 1000 kB\nMemAvailable: 1 kB\n", 99},
        {"MemTotal: 1000 kB\n", 0},
        {"", 0}};
    for (const auto& [text, load] : cases)
        EXPECT_EQ(memoryLoadFromMeminfo(QByteArray(text)), load) << text;
    // The real figure changes from run to run, so only its range is checked.
    const int now = systemMemoryLoad();
    EXPECT_GT(now, 0);
    EXPECT_LE(now, 100);
}

// ---- log files ----

void setModified(const QString& path, int64_t when)
{
    struct utimbuf t;
    t.actime = static_cast<time_t>(when);
    t.modtime = static_cast<time_t>(when);
    ASSERT_EQ(utime(path.toUtf8().constData(), &t), 0) << path.toStdString();
}

// The file is flushed and closed when f goes out of scope. Call this before setModified(), since
// writing renews the modification time.
void write(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

TEST(LogExpiry, DeletesFilesExactlyAWeekOldOrOlder)
{
    QTemporaryDir dir;
    // A fixed present passed to removeExpired() keeps the one-second boundary below independent of
    // the real clock.
    const int64_t now = 2000000000;
    write(dir.filePath("week.txt"), "a");
    write(dir.filePath("older.txt"), "b");
    write(dir.filePath("young.txt"), "c");
    QDir().mkdir(dir.filePath("oldFolder"));
    // 604800 = 7 * 24 * 3600: exactly a week is already expired, while young.txt, one second short
    // of it, stays.
    setModified(dir.filePath("week.txt"), now - 604800);
    setModified(dir.filePath("older.txt"), now - 700000);
    setModified(dir.filePath("young.txt"), now - 604799);
    // Well past the limit, yet it must survive: age alone does not remove a folder.
    setModified(dir.filePath("oldFolder"), now - 900000);

    const auto removed = LogFiles::removeExpired(dir.path().toStdString(), now);
    EXPECT_FALSE(QFile::exists(dir.filePath("week.txt")));
    EXPECT_FALSE(QFile::exists(dir.filePath("older.txt")));
    EXPECT_TRUE(QFile::exists(dir.filePath("young.txt")));
    EXPECT_TRUE(QDir(dir.filePath("oldFolder")).exists());
    // Oldest first.
    std::vector<std::string> files;
    // Reduces the returned paths to bare names and keeps only the .txt ones, so other entries in
    // the list would not affect the comparison.
    for (const auto& p : removed)
        if (p.find(".txt") != std::string::npos)
            files.push_back(p.substr(p.rfind('/') + 1));
    // week.txt was created first, so this order can only come from the modification times.
    EXPECT_EQ(files, (std::vector<std::string>{"older.txt", "week.txt"}));
}

TEST(LogArchive, HoldsBothFilesByNameAndReplacesTheOldArchive)
{
    QTemporaryDir dir;
    QDir().mkdir(dir.filePath("a"));
    // Lies in a subfolder to show that the archive stores the bare file name, without "a/".
    write(dir.filePath("a/vxlive-2026-12-16.txt"), QByteArray("program log\r\n").repeated(500));
    write(dir.filePath("obslog.2026-12-16.log"), "media log\n");
    const QString archive = dir.filePath("tmpfile.zip");
    // Unreadable as a zip, so compress() has to replace it and cannot append to it.
    write(archive, "old archive, not a zip");
    ASSERT_TRUE(LogFiles::compress(
        archive, {dir.filePath("a/vxlive-2026-12-16.txt"), dir.filePath("obslog.2026-12-16.log")}));
    QStringList names = JlCompress::getFileList(archive);
    // Sorted because the order of entries inside the archive is not being tested.
    names.sort();
    EXPECT_EQ(names, (QStringList{"obslog.2026-12-16.log", "vxlive-2026-12-16.txt"}));

    // A missing file leaves no archive.
    QFile::remove(archive);
    // The first file exists, so a single missing one is enough to make the whole call return
    // false.
    EXPECT_FALSE(LogFiles::compress(
        archive, {dir.filePath("obslog.2026-12-16.log"), dir.filePath("missing.log")}));
}

} // namespace
