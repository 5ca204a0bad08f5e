/*
 * Writes log lines through BleLog into temporary folders and reads the files back to check name,
 * permissions, line format, length limit and ordering between threads. LogFixture gives each of
 * its tests a new logger and folder; openLog() switches file output on and returns the path, which
 * then goes through readAll() and lines(). The macro tests use the process-wide gLogger instead,
 * so they must switch its output off again when done. The last test checks only the text function
 * that derives a method name.
 */
#include "BleLog.h"

#include <QDate>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

// A class whose method logs through the process-wide logger, for the method-name check.
class LoginWindowProbe
{
public:
    int onLoginSuccess(const std::string& who)
    {
        LOG_INFO("signed in %s", who.c_str());
        // Gives the line of the LOG_INFO call, so the return must stay directly below it. The
        // caller compares this number with the one in the log.
        return __LINE__ - 1;
    }
    template <typename T> static int templated(T)
    {
        // Inside a template the compiler's function text also carries the template argument; the
        // logged name must be just the class and method.
        LOG_WARN("w");
        return __LINE__ - 1;
    }
};

namespace {

QByteArray readAll(const QString& path)
{
    QFile f(path);
    // A file that cannot be opened reads as empty, so the caller's check on the number of lines
    // fails rather than this helper.
    if (!f.open(QIODevice::ReadOnly)) {
        return {};
    }
    return f.readAll();
}

// Splits on CR LF; every line must end with it.
std::vector<std::string> lines(const QByteArray& data)
{
    std::vector<std::string> out;
    const std::string s = data.toStdString();
    size_t pos = 0;
    while (pos < s.size()) {
        const size_t end = s.find("\r\n", pos);
        if (end == std::string::npos) {
            // An unterminated tail is reported as a failure and left out of the result, so a torn
            // last line cannot pass as a whole one.
            ADD_FAILURE() << "line without CR LF: " << s.substr(pos);
            break;
        }
        out.push_back(s.substr(pos, end - pos));
        pos = end + 2;
    }
    return out;
}

// The logger is declared after the folder and is therefore destroyed first, before QTemporaryDir
// removes the files.
struct LogFixture : ::testing::Test
{
    QTemporaryDir dir;
    BleLog log;

    // The default has several levels that do not exist yet, so the logger has to create the whole
    // chain. The folder is set before output is switched on, and the path is asked for last.
    QString openLog(const QString& sub = QStringLiteral("a/b/logs"))
    {
        const QString folder = dir.path() + "/" + sub;
        log.setLogDir(folder);
        log.setFileOutput(true);
        return log.getLogFilePath();
    }
};

TEST_F(LogFixture, FileNameCarriesTheDateAndFolderIsCreated)
{
    const QString path = openLog();
    const QString expected =
        dir.path() + "/a/b/logs/vxlive-" + QDate::currentDate().toString("yyyy-MM-dd") + ".txt";
    EXPECT_EQ(path, expected);
    log.info("x.cpp", 1, "M::m", nullptr, "hello");
    EXPECT_TRUE(QFile::exists(expected));
}

// The log holds the ingest address with its stream key: file and folder are the owner's alone,
// also when an older run left them open to others.
TEST_F(LogFixture, FileAndFolderAreOwnerOnly)
{
    struct Case
    {
        const char* what;
        bool existedOpen;
    } cases[] = {{"new", false}, {"left readable by an older run", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString folder = dir.path() + "/" + c.what;
        // The modes are set with chmod because those given by mkpath and open depend on the umask.
        // The file must carry exactly the name the logger will choose for today; otherwise the
        // logger would create a new file and the case would repeat the first one.
        if (c.existedOpen) {
            ASSERT_TRUE(QDir().mkpath(folder));
            ASSERT_EQ(::chmod(folder.toLocal8Bit().constData(), 0755), 0);
            QFile old(folder + "/vxlive-" + QDate::currentDate().toString("yyyy-MM-dd") + ".txt");
            ASSERT_TRUE(old.open(QIODevice::WriteOnly));
            old.close();
            ASSERT_EQ(::chmod(old.fileName().toLocal8Bit().constData(), 0644), 0);
        }
        BleLog fresh;
        fresh.setLogDir(folder);
        fresh.setFileOutput(true);
        fresh.info("f", 1, "m", nullptr, "startLiveInfo source=rtmp://ingest/live/KEY");
        struct stat st = {};
        ASSERT_EQ(::stat(fresh.getLogFilePath().toLocal8Bit().constData(), &st), 0);
        // The mask drops the file type bits that stat returns along with the permissions.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        ASSERT_EQ(::stat(folder.toLocal8Bit().constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        // Restricting the permissions must not stop the owner from writing, also to the file that
        // already existed.
        EXPECT_TRUE(readAll(fresh.getLogFilePath()).contains("startLiveInfo"));
    }
}

TEST_F(LogFixture, LineFormatForEveryLevelWithAndWithoutTag)
{
    const QString path = openLog();
    log.verbose("src/A.cpp", 10, "A::v", nullptr, "v%d", 1);
    log.info("src/A.cpp", 11, "A::i", nullptr, "i%s", "2");
    log.trace("src/A.cpp", 12, "A::t", nullptr, "t");
    log.warn("src/A.cpp", 13, "A::w", "TAG", "w");
    log.error("src/A.cpp", 14, "A::e", nullptr, "e %05.1f", 2.5);

    const auto got = lines(readAll(path));
    ASSERT_EQ(got.size(), 5u);
    // The tag gets its own brackets only when it is not null, as in the warn line. The format
    // %05.1f pads 2.5 with zeros to five characters, giving 002.5.
    const char* expectedTails[] = {
        " [verbose][src/A.cpp:10][A::v]v1",    " [info][src/A.cpp:11][A::i]i2",
        " [trace][src/A.cpp:12][A::t]t",       " [warn][src/A.cpp:13][A::w][TAG]w",
        " [error][src/A.cpp:14][A::e]e 002.5",
    };
    const QRegularExpression stamp("^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3}$");
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(got[i]);
        // The time stamp takes 23 characters: 10 for the date, a space and 12 for the time with
        // milliseconds. This check is fatal because substr throws when its start lies past the end
        // of the string.
        ASSERT_GT(got[i].size(), 23u);
        EXPECT_TRUE(stamp.match(QString::fromStdString(got[i].substr(0, 23))).hasMatch());
        EXPECT_EQ(got[i].substr(23), expectedTails[i]);
    }
}

TEST_F(LogFixture, SecondRunOnTheSameDayAppends)
{
    const QString path = openLog();
    log.info("f", 1, "m", nullptr, "first run");
    // The first logger is still alive with its output on, so two loggers share one file here and
    // neither may truncate it.
    BleLog second;
    second.setLogDir(dir.path() + "/a/b/logs");
    second.setFileOutput(true);
    EXPECT_EQ(second.getLogFilePath(), path);
    second.info("f", 2, "m", nullptr, "second run");
    const auto got = lines(readAll(path));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_NE(got[0].find("first run"), std::string::npos);
    EXPECT_NE(got[1].find("second run"), std::string::npos);
}

TEST_F(LogFixture, OverlongLineIsCutAt8091BytesAndLoggingGoesOn)
{
    const QString path = openLog();
    // Far longer than the limit of 8091 bytes, which includes the CR LF. The logger has to shorten
    // the body and still end the line properly, or lines() would report it.
    const std::string big(20000, 'x');
    log.info("f.cpp", 7, "M::m", nullptr, "%s", big.c_str());
    log.info("f.cpp", 8, "M::m", nullptr, "after");
    // A line that exactly fills the buffer is kept whole.
    const std::string head = lines(readAll(path))[1];
    // The prefix length is measured from a real line instead of being assumed. Here it is 45: 23
    // for the stamp, 7 for the level, 9 for file and line, 6 for the method. That leaves 8091 - 2
    // - 45 = 8044 bytes for the body. The later calls pass the same file, line number and method
    // so that their prefix has this length too.
    const size_t headLen = head.size() - std::string("after").size();
    const std::string exact(8091 - 2 - headLen, 'y');
    log.info("f.cpp", 8, "M::m", nullptr, "%s", exact.c_str());
    // One byte too many: the final z must be dropped, so this line also ends in y.
    log.info("f.cpp", 8, "M::m", nullptr, "%sz", exact.c_str());

    const QByteArray data = readAll(path);
    const auto got = lines(data);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].size() + 2, 8091u);
    EXPECT_EQ(got[0].substr(got[0].size() - 10), std::string(10, 'x'));
    EXPECT_EQ(got[1].substr(got[1].size() - 5), "after");
    EXPECT_EQ(got[2].size() + 2, 8091u);
    EXPECT_EQ(got[2].back(), 'y');
    EXPECT_EQ(got[3].size() + 2, 8091u);
    EXPECT_EQ(got[3].back(), 'y');
    // No terminating NUL from the formatting may end up in the file.
    EXPECT_EQ(data.indexOf('\0'), -1);
}

TEST_F(LogFixture, LinesFromManyThreadsNeverInterleave)
{
    const QString path = openLog();
    constexpr int kThreads = 8;
    constexpr int kLines = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value, since the loop changes t while earlier threads
        // are running.
        threads.emplace_back([this, t] {
            // Long bodies make a torn write visible.
            const std::string body(100 + t * 50, static_cast<char>('a' + t));
            for (int i = 0; i < kLines; ++i) {
                // The thread number also goes in as the source line, so it stands in the prefix
                // and in the body. A prefix joined to another thread's body would show as a
                // mismatch.
                log.info("t.cpp", t, "T::run", nullptr, "%d:%d:%s", t, i, body.c_str());
            }
        });
    }
    // All writers must be finished before the file is read, or the count of 8 * 300 = 2400 lines
    // would not hold.
    for (auto& th : threads) {
        th.join();
    }
    const auto got = lines(readAll(path));
    ASSERT_EQ(got.size(), static_cast<size_t>(kThreads * kLines));
    // Holds the next expected line index per thread. Threads may mix in any order, but the indexes
    // of one thread must rise by one without gaps.
    std::vector<int> next(kThreads, 0);
    // One digit is enough for the thread number, as there are fewer than ten threads. The anchors
    // make extra text before or after a line fail.
    const QRegularExpression re(
        "^\\S+ \\S+ \\[info\\]\\[t\\.cpp:(\\d)\\]\\[T::run\\](\\d):(\\d+):([a-z]+)$");
    for (const auto& l : got) {
        const auto m = re.match(QString::fromStdString(l));
        ASSERT_TRUE(m.hasMatch()) << l;
        const int t = m.captured(1).toInt();
        ASSERT_EQ(m.captured(2).toInt(), t);
        EXPECT_EQ(m.captured(3).toInt(), next[t]++) << "lines of one thread keep their order";
        EXPECT_EQ(m.captured(4).toStdString(),
                  std::string(100 + t * 50, static_cast<char>('a' + t)));
    }
}

TEST_F(LogFixture, UnopenableFileLosesLinesWithoutCrashing)
{
    // A regular file where the folder should be: neither folder nor log file can be made.
    QFile blocker(dir.path() + "/blocked");
    // A regular file blocks the folder for every user, whereas removed write permission would not
    // stop root.
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    log.setLogDir(dir.path() + "/blocked/logs");
    log.setFileOutput(true);
    log.error("f", 1, "m", nullptr, "lost");
    EXPECT_FALSE(QFile::exists(log.getLogFilePath()));
}

TEST(LogMacros, PassFileLineAndClassQualifiedMethod)
{
    QTemporaryDir dir;
    gLogger->setLogDir(dir.path());
    gLogger->setFileOutput(true);
    LoginWindowProbe probe;
    const int line1 = probe.onLoginSuccess("host");
    const int line2 = LoginWindowProbe::templated(3);
    const auto got = lines(readAll(gLogger->getLogFilePath()));
    // Done before the first fatal check: a failed ASSERT leaves the test at once, and the shared
    // logger would go on writing to a folder that is about to be deleted.
    gLogger->setFileOutput(false);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_NE(got[0].find(" [info][" __FILE__ ":" + std::to_string(line1) +
                          "][LoginWindowProbe::onLoginSuccess]signed in host"),
              std::string::npos)
        << got[0];
    EXPECT_NE(got[1].find("[warn][" __FILE__ ":" + std::to_string(line2) +
                          "][LoginWindowProbe::templated]w"),
              std::string::npos)
        << got[1];
}

// Takes the array by reference so that its length reaches methodName as part of the type, as it
// does for a string literal. That is why the samples below are separate arrays; a table of
// pointers would lose the length.
template <std::size_t N> std::string nameOf(const char (&pretty)[N])
{
    return vxlog::methodName(pretty).text;
}

TEST(LogMacros, MethodNameFromPrettyFunctionText)
{
    struct Case
    {
        const char* pretty;
        const char* name;
    };
    // Table of compiler texts (GCC and Clang forms) and the method name the log shows.
    static const char p0[] = "void LoginWindow::onLoginSuccess(const QString&)";
    static const char p1[] = "LoginWindow::LoginWindow(QWidget*)";
    static const char p2[] = "virtual LoginWindow::~LoginWindow()";
    // The return type in front and the bracketed template note behind are both removed, while the
    // <T> that belongs to the class stays.
    static const char p3[] = "static T* Singleton<T>::getInstance() [with T = NoticeWindow]";
    // The return type contains a space inside its angle brackets, so the name cannot simply start
    // after the first space.
    static const char p4[] = "std::map<int, std::string> A::B::c(int) const";
    // Code in a lambda is logged under the method that encloses it, in the GCC wording here and
    // the Clang wording below.
    static const char p5[] = "LiveMainWindow::onClose()::<lambda()>";
    static const char p6[] =
        "auto LiveMainWindow::onClose()::(anonymous class)::operator()() const";
    static const char p7[] = "int main(int, char**)";
    // The operator's own parentheses belong to the name, so the first opening parenthesis does not
    // always end it.
    static const char p8[] = "void Functor::operator()(int)";
    EXPECT_EQ(nameOf(p0), "LoginWindow::onLoginSuccess");
    EXPECT_EQ(nameOf(p1), "LoginWindow::LoginWindow");
    EXPECT_EQ(nameOf(p2), "LoginWindow::~LoginWindow");
    EXPECT_EQ(nameOf(p3), "Singleton<T>::getInstance");
    EXPECT_EQ(nameOf(p4), "A::B::c");
    EXPECT_EQ(nameOf(p5), "LiveMainWindow::onClose");
    EXPECT_EQ(nameOf(p6), "LiveMainWindow::onClose");
    EXPECT_EQ(nameOf(p7), "main");
    EXPECT_EQ(nameOf(p8), "Functor::operator()");
    // Both spellings of an unnamed namespace are left out, though one of them contains a space and
    // parentheses.
    static const char p9[] = "void {anonymous}::helper(int)";
    static const char p10[] = "void (anonymous namespace)::Probe::run()";
    static const char p11[] = "W::t<int>(int)::<lambda()>";
    EXPECT_EQ(nameOf(p9), "helper");
    EXPECT_EQ(nameOf(p10), "Probe::run");
    EXPECT_EQ(nameOf(p11), "W::t<int>");
}

} // namespace
