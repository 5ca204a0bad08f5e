// The live-time reporter against the scripted web API, with its clock and timer period handed in:
// the seconds it reports stay those of the product's 15-second period.
#include "WebApiFixture.h"

#include "ApiReplies.h"
#include "LiveTimeProcess.h"

#include <QStringList>
#include <QTest>

using vxtest::envelope;
using vxtest::jsonBody;
using vxtest::waitUntil;

namespace {

const char* kPath = "v1/program/save-live-time";

class LiveTime : public webapitest::WebApiFixture
{
protected:
    void SetUp() override
    {
        WebApiFixture::SetUp();
        if (HasFatalFailure())
            return;
        reply(200);
    }
    void TearDown() override
    {
        WebApiFixture::TearDown();
        reporter.reset();
    }

    // A reporter whose timer would fire only after an hour unless a test asks for less: each
    // periodic report is then sent by the test through onTimeout.
    void make(int periodMs = 3600 * 1000)
    {
        LiveTimeProcess::Environment env;
        env.serverNow = [this] { return now; };
        env.timerPeriodMs = periodMs;
        reporter = std::make_unique<LiveTimeProcess>(&host, env);
    }
    void reply(int code) { server.setReply(kPath, 200, envelope(code, {}, "m")); }

    // Sends one periodic report and waits for its reply; returns the seconds it carried.
    int report()
    {
        const int before = server.requests(kPath).size();
        reporter->onTimeout();
        EXPECT_TRUE(waitUntil([&] { return server.requests(kPath).size() == before + 1; }, 10000));
        EXPECT_TRUE(waitUntil([] { return manager()->inFlightCount() == 0; }, 10000));
        return lastField("validTime").toInt();
    }
    QString lastField(const char* key) const
    {
        const auto requests = server.requests(kPath);
        return requests.isEmpty() ? QString() : jsonBody(requests.last()).value(key).toString();
    }

    // The window whose broadcast is reported: counts its hard stops, keeps the notices shown.
    struct Host : LiveTimeHost
    {
        void stopLiveHard() override { ++stops; }
        void showLiveTimeNotice(const QString& text) override { notices << text; }
        int stops = 0;
        QStringList notices;
    };

    int64_t now = 1000;
    Host host;
    std::unique_ptr<LiveTimeProcess> reporter;
};

struct ReplyCase
{
    const char* name;
    int code;
    int failedTime;  // after the reply
    int failedTimes; // after the reply
    bool reporting;
    bool lastUploadMoves;
    const char* notice; // "" for none
};

void PrintTo(const ReplyCase& c, std::ostream* os)
{
    *os << c.name;
}

class LiveTimeReply : public LiveTime, public ::testing::WithParamInterface<ReplyCase>
{
};

// One failed report (15 s carried), then the reply under test to the second one.
TEST_P(LiveTimeReply, ChangesTheCarryTheCountTheTimerAndTheBroadcast)
{
    const ReplyCase c = GetParam();
    make();
    reporter->startUploadLiveTime();
    reply(500);
    EXPECT_EQ(report(), 15);
    EXPECT_EQ(lastField("stop"), "0");
    ASSERT_EQ(reporter->failedTime(), 15);
    ASSERT_EQ(reporter->lastUploadTime(), 1000);

    now = 1020;
    if (c.code == -10000)
        server.setReply(kPath, 200, "not json");
    else if (c.code == -10001)
        server.setReply(kPath, 502, "bad gateway");
    else
        reply(c.code);
    EXPECT_EQ(report(), 30);

    EXPECT_EQ(reporter->failedTime(), c.failedTime);
    EXPECT_EQ(reporter->failedTimes(), c.failedTimes);
    EXPECT_EQ(reporter->isReporting(), c.reporting);
    EXPECT_EQ(reporter->lastUploadTime(), c.lastUploadMoves ? 1020 : 1000);
    EXPECT_EQ(host.stops, *c.notice ? 1 : 0);
    EXPECT_EQ(host.notices, *c.notice ? QStringList{QString::fromUtf8(c.notice)} : QStringList{});
}

INSTANTIATE_TEST_SUITE_P(Codes, LiveTimeReply,
                         ::testing::Values(ReplyCase{"ok", 200, 0, 0, true, true, ""},
                                           ReplyCase{"tooLarge", -1139, 0, 0, true, false, ""},
                                           ReplyCase{"notSignedIn", -17, 0, 0, false, false,
                                                     "用户未登录,请登录后重新开播"},
                                           ReplyCase{"notLive", -1135, 0, 0, false, false,
                                                     "节目已停播,请重新开播!"},
                                           ReplyCase{"otherCode", 500, 30, 2, true, true, ""},
                                           ReplyCase{"unreadable", -10000, 30, 2, true, true, ""},
                                           ReplyCase{"network", -10001, 30, 2, true, true, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LiveTime, ThreeFailuresThenOkSendSixtyThenFifteen)
{
    make();
    reporter->startUploadLiveTime();
    reply(500);
    EXPECT_EQ(report(), 15);
    EXPECT_EQ(report(), 30);
    EXPECT_EQ(report(), 45);
    reply(200);
    EXPECT_EQ(report(), 60);
    EXPECT_EQ(reporter->failedTime(), 0);
    EXPECT_EQ(reporter->failedTimes(), 0);
    EXPECT_EQ(report(), 15);
    EXPECT_EQ(host.stops, 0);
}

TEST_F(LiveTime, FourthFailureEndsTheBroadcastOnceAndReportsNoMore)
{
    make();
    reporter->startUploadLiveTime();
    reply(500);
    for (int i = 0; i < 4; ++i)
        report();
    EXPECT_FALSE(reporter->isReporting());
    EXPECT_EQ(host.stops, 1);
    EXPECT_EQ(host.notices, QStringList{"提交时长失败，请检查网络!"});
    EXPECT_EQ(server.requests(kPath).size(), 4);
}

TEST_F(LiveTime, TooLargeDropsTheCarriedSecondsAndKeepsTheReferencePoint)
{
    make();
    reporter->startUploadLiveTime();
    reply(500);
    report();
    now = 1015;
    report();
    ASSERT_EQ(reporter->failedTime(), 30);
    now = 1030;
    reply(-1139);
    EXPECT_EQ(report(), 45);
    EXPECT_EQ(reporter->lastUploadTime(), 1015);
    reply(200);
    EXPECT_EQ(report(), 15);
}

TEST_F(LiveTime, FinalReportCoversTheTimeSinceTheLastReplyPlusTheCarry)
{
    make();
    reporter->startUploadLiveTime();
    report(); // 200 at 1000
    now = 1007;
    reporter->stopUploadLiveTime();
    ASSERT_TRUE(waitUntil([&] { return lastField("stop") == "1"; }, 10000));
    EXPECT_EQ(lastField("validTime"), "7");
    EXPECT_FALSE(reporter->isReporting());

    // Right after a failed reply: the seconds since it plus the 15 carried.
    reporter->startUploadLiveTime();
    reply(500);
    now = 1010;
    report();
    now = 1012;
    reporter->stopUploadLiveTime();
    ASSERT_TRUE(waitUntil([&] { return server.requests(kPath).size() == 4; }, 10000));
    EXPECT_EQ(lastField("stop"), "1");
    EXPECT_EQ(lastField("validTime"), "17");
    EXPECT_EQ(reporter->failedTime(), 0);
}

// A broadcast that ended on its fourth failure does not end the next one at its first.
TEST_F(LiveTime, StartingClearsTheFailureCount)
{
    make();
    reporter->startUploadLiveTime();
    reply(500);
    for (int i = 0; i < 4; ++i)
        report();
    ASSERT_EQ(host.stops, 1);

    reporter->startUploadLiveTime();
    report();
    EXPECT_EQ(host.stops, 1);
    EXPECT_TRUE(reporter->isReporting());
    EXPECT_EQ(reporter->failedTimes(), 1);
}

// The reply to a report sent before the final one is not looked at: the timer stays off.
TEST_F(LiveTime, ReplyAfterTheFinalReportIsIgnored)
{
    make();
    reporter->startUploadLiveTime();
    server.setDelayedReply(kPath, 300, 200, envelope(200));
    reporter->onTimeout();
    ASSERT_TRUE(waitUntil([&] { return server.requests(kPath).size() == 1; }, 10000));
    reply(200);
    reporter->stopUploadLiveTime();
    ASSERT_TRUE(waitUntil([] { return manager()->inFlightCount() == 0; }, 10000));
    EXPECT_FALSE(reporter->isReporting());
}

// The timer itself drives the reports; each one reports the product's 15 seconds.
TEST_F(LiveTime, TimerSendsFifteenSecondReportsUntilStopped)
{
    make(40);
    reporter->startUploadLiveTime();
    ASSERT_TRUE(waitUntil([&] { return server.requests(kPath).size() >= 3; }, 10000));
    reporter->stopUploadLiveTime();
    ASSERT_TRUE(waitUntil([] { return manager()->inFlightCount() == 0; }, 10000));
    // One final report; every other one carries the 15 seconds of a period. (Requests on
    // separate connections may arrive out of their sending order.)
    int finals = 0;
    for (const auto& r : server.requests(kPath)) {
        const QJsonObject body = jsonBody(r);
        if (body.value("stop").toString() == "1") {
            ++finals;
            continue;
        }
        EXPECT_EQ(body.value("stop").toString(), "0");
        EXPECT_EQ(body.value("validTime").toString(), "15");
    }
    EXPECT_EQ(finals, 1);
    const int sent = server.requests(kPath).size();
    QTest::qWait(200);
    EXPECT_EQ(server.requests(kPath).size(), sent);
}

} // namespace
