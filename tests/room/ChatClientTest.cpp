// The room-message client against our own room server on 127.0.0.1: login, heartbeat rules,
// reconnects, and the frame parser fed through the real socket. The client's clock is driven by
// hand (TestChatClock), so its 10 s / 15 s / 3 s rules run unchanged in milliseconds.
#include "ChatClient.h"
#include "ChatFrameHeader.h"
#include "ChatRoomServer.h"
#include "ChatTestSupport.h"
#include "UserInfo.h"

#include "BleLog.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTimer>

#include <algorithm>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

// Looks at what no peer can observe from outside.
class ChatClientProbe
{
public:
    static int lowDelay(ChatClient& client)
    {
        return client.mSocket.socketOption(QAbstractSocket::LowDelayOption).toInt();
    }
    static int64_t lastHeartReply(ChatClient& client) { return client.mLastRecvHeartTime; }
};

namespace {

const std::string kProgramId = "prog42";

std::string bytes(std::initializer_list<int> list)
{
    std::string s;
    for (int b : list) {
        s.push_back(static_cast<char>(b));
    }
    return s;
}

// A log line "processMsg,type=<type>" shows that an event reached the dispatcher.
std::string dispatched(const std::string& type)
{
    return "processMsg,type=" + type + "\r\n";
}

template <size_t N> std::string withNul(const char (&text)[N])
{
    return std::string(text, N - 1);
}

std::string markerEvent(const std::string& type)
{
    return ChatRoomServer::event(kProgramId, type, "{}");
}

class ChatClientTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        UserInfo::getInstance()->programId = kProgramId;
        UserInfo::getInstance()->userId = "u1";
        clock = std::make_shared<TestChatClock>();
    }

    void TearDown() override { client.reset(); }

    void startClient(ChatRoomServer& server)
    {
        client = std::make_unique<ChatClient>("127.0.0.1", server.portText(), nullptr, clock);
    }

    // Starts the client and waits until the server has its login.
    void startAndLogIn(ChatRoomServer& server)
    {
        startClient(server);
        ASSERT_TRUE(pumpUntil([&] { return server.countFrames(ChatCmdLogin) == 1; }));
    }

    // One tick of the main window's 2-second timer.
    bool tick(int seconds = 2)
    {
        clock->advance(seconds);
        return client->sendHeartPacket();
    }

    // Sends bytes and waits until the event of the given type has been dispatched.
    void sendAndWait(ChatRoomServer& server, const std::string& data, const std::string& type)
    {
        const int before = logCount(dispatched(type));
        ASSERT_TRUE(server.send(data));
        ASSERT_TRUE(pumpUntil([&] { return logCount(dispatched(type)) > before; }))
            << "not dispatched: " << type;
    }

    // Runs four heartbeats with no reply and then the reconnecting tick; returns its result
    // after the new connection has logged in.
    bool silentRound(ChatRoomServer& server)
    {
        const int logins = server.countFrames(ChatCmdLogin);
        for (int i = 0; i < 4; ++i) {
            EXPECT_FALSE(tick());
        }
        EXPECT_EQ(server.countFrames(ChatCmdLogin), logins) << "reconnected before 10 s";
        const int connectLines = logCount("connect to host 127.0.0.1");
        const bool result = tick();
        EXPECT_TRUE(pumpUntil([&] { return server.countFrames(ChatCmdLogin) == logins + 1; }));
        // The close of the old connection runs the disconnection handler, whose pause ends in
        // the one new attempt; the reconnect adds none of its own.
        EXPECT_EQ(logCount("connect to host 127.0.0.1"), connectLines + 1);
        EXPECT_TRUE(pumpUntil([&] { return server.openConnectionCount() == 1; }));
        return result;
    }

    std::shared_ptr<TestChatClock> clock;
    std::unique_ptr<ChatClient> client;
};

TEST_F(ChatClientTest, LoginFrameCarriesTheFiveStrings)
{
    ChatRoomServer server;
    startAndLogIn(server);

    const ChatRoomServer::Frame login = server.frames().at(0);
    EXPECT_EQ(login.raw.substr(0, 4), bytes({0, 0, 0, 0x65}));
    EXPECT_EQ(login.bodyLength, login.body.size());

    std::vector<std::string> strs;
    ASSERT_TRUE(ChatRoomServer::decodeStrAvg(login.body, strs));
    ASSERT_EQ(strs.size(), 5u);
    EXPECT_EQ(strs[0], kProgramId);
    EXPECT_EQ(strs[1], "127.0.0.1");
    EXPECT_EQ(strs[2], "0");
    EXPECT_EQ(strs[4], "{\"type\":0}");

    const std::string& clientId = strs[3];
    const std::string prefix = "青禾星屿";
    ASSERT_EQ(prefix.size(), 12u);
    ASSERT_TRUE(clientId.size() == 18 || clientId.size() == 19) << clientId;
    ASSERT_EQ(clientId.substr(0, 12), prefix);
    const std::string number = clientId.substr(12);
    ASSERT_EQ(number.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_NE(number[0], '0');
    const long value = std::stol(number);
    EXPECT_GE(value, 100000);
    EXPECT_LE(value, 1999999);

    // Byte for byte what the schema gives for these strings.
    EXPECT_EQ(login.body, ChatRoomServer::strAvg(strs));
}

TEST_F(ChatClientTest, LoginWithAnEmptyProgramIdStillCarriesFiveStrings)
{
    UserInfo::getInstance()->programId.clear();
    ChatRoomServer server;
    startAndLogIn(server);
    const ChatRoomServer::Frame login = server.frames().at(0);
    EXPECT_EQ(login.body.substr(0, 2), bytes({0x0a, 0x00}));
    std::vector<std::string> strs;
    ASSERT_TRUE(ChatRoomServer::decodeStrAvg(login.body, strs));
    EXPECT_EQ(strs.size(), 5u);
}

TEST_F(ChatClientTest, ConnectionsSendWithoutDelay)
{
    ChatRoomServer server;
    startAndLogIn(server);
    EXPECT_EQ(ChatClientProbe::lowDelay(*client), 1);
    server.drop();
    ASSERT_TRUE(pumpUntil([&] { return server.countFrames(ChatCmdLogin) == 2; }));
    EXPECT_EQ(ChatClientProbe::lowDelay(*client), 1);
}

TEST_F(ChatClientTest, HeartbeatIsTheFixedEightBytes)
{
    ChatRoomServer server;
    startAndLogIn(server);

    EXPECT_FALSE(tick());
    ASSERT_TRUE(pumpUntil([&] { return server.countFrames(ChatCmdHeartbeat) == 1; }));
    EXPECT_EQ(server.frames().back().raw, bytes({0, 0, 0, 0x68, 0, 0, 0, 0}));
}

TEST_F(ChatClientTest, SilenceReconnectsEveryTenSecondsAndTheFifthAsksForReplacement)
{
    ChatRoomServer server;
    startAndLogIn(server);

    for (int round = 1; round <= 5; ++round) {
        EXPECT_EQ(silentRound(server), round == 5) << "reconnect " << round;
    }
    EXPECT_EQ(logCount("ChatClient mConnectTimes=5"), 1);
    // One connection at the end, logged in once per reconnect.
    pumpFor(100);
    EXPECT_EQ(server.openConnectionCount(), 1);
    EXPECT_EQ(server.countFrames(ChatCmdLogin), 6);
}

TEST_F(ChatClientTest, AHeartbeatReplyInBetweenStartsTheCountAgain)
{
    ChatRoomServer server;
    startAndLogIn(server);

    EXPECT_FALSE(silentRound(server));
    EXPECT_FALSE(silentRound(server));
    // A reply followed in the same read by an event: both are handled in one pass.
    sendAndWait(server, ChatRoomServer::heartbeatReply() + markerEvent("after-reply"),
                "after-reply");

    for (int round = 1; round <= 4; ++round) {
        EXPECT_FALSE(silentRound(server)) << "reconnect " << round << " after the reply";
    }
    EXPECT_TRUE(silentRound(server));
}

TEST_F(ChatClientTest, AutoRepliesKeepTheConnection)
{
    ChatRoomServer server;
    server.setReplyHeartbeats(true);
    startAndLogIn(server);

    // Each reply is parsed within two clock seconds, so it is in before the next tick.
    for (int i = 0; i < 12; ++i) {
        const int replies = server.countFrames(ChatCmdHeartbeat);
        EXPECT_FALSE(tick());
        ASSERT_TRUE(pumpUntil([&] { return server.countFrames(ChatCmdHeartbeat) == replies + 1; }));
        pumpFor(10 * TestChatClock::kTickMs);
    }
    EXPECT_EQ(server.connectionCount(), 1);
    EXPECT_EQ(logCount("not recv heart msg"), 0);
}

TEST_F(ChatClientTest, WithoutAConnectionReconnectsFifteenSecondsAfterTheLastGoodWrite)
{
    ChatRoomServer server(false); // refuses connections for now
    startClient(server);
    ASSERT_TRUE(pumpUntil([&] { return logCount("socketError,error=") >= 1; }));

    // Each failed write moves the reply time, so only the 15-second rule can fire.
    for (int i = 0; i < 7; ++i) {
        EXPECT_FALSE(tick());
    }
    EXPECT_EQ(logCount("tcp socket not connected"), 7);
    EXPECT_EQ(logCount("not recv heart msg, do reconnect"), 0);

    server.startListening();
    EXPECT_FALSE(tick()); // +16 s
    EXPECT_EQ(logCount("not recv heart msg, do reconnect"), 1);
    ASSERT_TRUE(pumpUntil([&] { return server.countFrames(ChatCmdLogin) == 1; }));

    // The heartbeats queued while down were replaced by the login.
    pumpFor(100);
    const std::vector<ChatRoomServer::Frame> frames = server.frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].command, ChatCmdLogin);
}

TEST_F(ChatClientTest, ClockSetBackKeepsHeartbeating)
{
    ChatRoomServer server;
    startAndLogIn(server);
    clock->advance(-3600);
    EXPECT_FALSE(tick(0));
    ASSERT_TRUE(pumpUntil([&] { return server.countFrames(ChatCmdHeartbeat) == 1; }));
    EXPECT_EQ(logCount("not recv heart msg"), 0);
}

TEST_F(ChatClientTest, ServerDropLeadsToOneNewConnection)
{
    ChatRoomServer server;
    startAndLogIn(server);
    server.drop();
    ASSERT_TRUE(pumpUntil([&] { return server.countFrames(ChatCmdLogin) == 2; }));
    pumpFor(100);
    EXPECT_EQ(server.connectionCount(), 2);
    EXPECT_EQ(server.openConnectionCount(), 1);
    EXPECT_EQ(logCount("]socketDisconnected\r\n"), 1);
}

// A connection that ends in the middle of a frame takes that frame with it: the next
// connection's first bytes are read from a header again, so its heartbeat reply and its
// co-host event take effect at once.
TEST_F(ChatClientTest, DropMidFrameLeavesNothingForTheNextConnection)
{
    const struct
    {
        const char* what;
        std::string cut;
    } cases[] = {
        {"part of a header", ChatRoomServer::header(2001, 40).substr(0, 5)},
        {"a header and part of its body",
         ChatRoomServer::header(2001, 5000) + std::string(100, 'x')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ChatRoomServer server;
        startAndLogIn(server);
        // The receive thread has taken the cut bytes and waits for the rest.
        const int waiting = logCount("socket msg after parseMsg is not empty");
        ASSERT_TRUE(server.send(c.cut));
        ASSERT_TRUE(pumpUntil(
            [&] { return logCount("socket msg after parseMsg is not empty") > waiting; }));

        server.drop();
        ASSERT_TRUE(pumpUntil([&] { return server.countFrames(ChatCmdLogin) == 2; }));
        clock->advance(5);
        const std::string type = std::string("pk-after-drop-") + (c.cut.size() == 5 ? "h" : "b");
        const int pkLines = logCount("processPKMsg\r\n");
        ASSERT_TRUE(server.send(
            ChatRoomServer::heartbeatReply() +
            ChatRoomServer::event(kProgramId, type,
                                  R"({"eventCode":"PK","context":{"busiCode":"PK_OTHER"}})")));
        // The co-host handler's line comes last.
        ASSERT_TRUE(pumpUntil(
            [&] {
                return logCount(dispatched(type)) == 1 &&
                       logCount("processPKMsg\r\n") == pkLines + 1;
            },
            5000))
            << "the event of the new connection was not read";
        EXPECT_EQ(ChatClientProbe::lastHeartReply(*client), clock->now());
        client.reset();
    }
}

// The pause between a disconnection and the next attempt keeps its length, and the interface
// thread goes on handling events all through it.
TEST_F(ChatClientTest, PauseBeforeReconnectKeepsItsLengthAndTheWindowResponsive)
{
    const int tickMs = 200; // the 3-second pause lasts 600 ms of real time
    clock = std::make_shared<TestChatClock>(1800000000, tickMs);
    ChatRoomServer server;
    startAndLogIn(server);

    QElapsedTimer sinceDrop;
    qint64 last = 0;
    qint64 longestGap = 0;
    QTimer beat; // stands for the window's own events
    QObject::connect(&beat, &QTimer::timeout, [&] {
        const qint64 t = sinceDrop.elapsed();
        longestGap = std::max(longestGap, t - last);
        last = t;
    });
    beat.start(10);
    sinceDrop.start();
    server.drop();
    ASSERT_TRUE(pumpUntil([&] { return server.connectionCount() == 2; }));
    const qint64 reconnectedAt = sinceDrop.elapsed();
    ASSERT_TRUE(pumpUntil([&] { return server.countFrames(ChatCmdLogin) == 2; }));
    EXPECT_GE(reconnectedAt, 3 * tickMs - 30);
    EXPECT_LT(longestGap, tickMs) << "the interface thread was blocked";
    EXPECT_EQ(logCount("connect to host 127.0.0.1"), 2);
}

TEST_F(ChatClientTest, StoppingDuringThePauseCancelsTheReconnect)
{
    for (bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "deleted" : "stopped");
        clock = std::make_shared<TestChatClock>(1800000000, 100);
        ChatRoomServer server;
        startAndLogIn(server);
        server.drop();
        ASSERT_TRUE(pumpUntil([&] { return logCount("]socketDisconnected\r\n") == 1; }));
        if (destroy)
            client.reset();
        else
            client->setStop();
        pumpFor(600);
        EXPECT_EQ(server.connectionCount(), 1);
        client.reset();
        QFile::resize(gLogger->getLogFilePath(), 0);
    }
}

// The receive thread's waits end when the client goes: deleting it does not hold up the window
// for the rest of a one-second wait of the real clock.
TEST_F(ChatClientTest, DeletingTheClientReturnsAtOnce)
{
    ChatRoomServer server;
    client = std::make_unique<ChatClient>("127.0.0.1", server.portText(), nullptr);
    ASSERT_TRUE(pumpUntil([&] { return server.countFrames(ChatCmdLogin) == 1; }));
    pumpFor(300); // the receive thread is inside a wait now
    QElapsedTimer timer;
    timer.start();
    client.reset();
    EXPECT_LT(timer.elapsed(), 300);
}

TEST_F(ChatClientTest, DeletingAConnectedClientDoesNotReconnect)
{
    ChatRoomServer server;
    startAndLogIn(server);
    client.reset();
    EXPECT_EQ(logCount("connect to host 127.0.0.1"), 1);
    pumpFor(100);
    EXPECT_EQ(server.connectionCount(), 1);
    EXPECT_TRUE(pumpUntil([&] { return !server.latestConnectionOpen(); }));
}

TEST_F(ChatClientTest, AFrameSplitAtAnyByteIsReassembled)
{
    ChatRoomServer server;
    startAndLogIn(server);

    const std::string notEmpty = "socket msg after parseMsg is not empty";
    for (size_t cut = 1; cut < markerEvent("split-00").size(); ++cut) {
        const std::string type = "split-" + std::string(cut < 10 ? "0" : "") + std::to_string(cut);
        const std::string frame = markerEvent(type);
        const int passes = logCount(notEmpty);
        ASSERT_TRUE(server.send(frame.substr(0, cut)));
        if (cut == ChatFrameHeader::kSize) {
            // The header alone is consumed; the parser then waits for the body with nothing
            // left to put back.
            pumpFor(5 * TestChatClock::kTickMs);
        } else {
            // At least one pass has seen the first part alone and put it back.
            ASSERT_TRUE(pumpUntil([&] { return logCount(notEmpty) >= passes + 2; }));
        }
        EXPECT_EQ(logCount(dispatched(type)), 0);
        sendAndWait(server, frame.substr(cut), type);
        EXPECT_EQ(logCount(dispatched(type)), 1);
    }
}

// A frame that ends exactly where a read ends leaves nothing behind: the next read starts with a
// header, and each frame is handled once.
TEST_F(ChatClientTest, FrameAloneAtTheEndOfAReadLeavesNothingBehind)
{
    ChatRoomServer server;
    startAndLogIn(server);
    const std::string notEmpty = "socket msg after parseMsg is not empty";
    for (const char* type : {"alone-1", "alone-2", "alone-3"}) {
        sendAndWait(server, markerEvent(type), type);
        pumpFor(5 * TestChatClock::kTickMs);
    }
    // A heartbeat reply with nothing after it is a whole read too.
    ASSERT_TRUE(server.send(ChatRoomServer::heartbeatReply()));
    pumpFor(5 * TestChatClock::kTickMs);
    sendAndWait(server, markerEvent("alone-4"), "alone-4");
    pumpFor(10 * TestChatClock::kTickMs);
    for (const char* type : {"alone-1", "alone-2", "alone-3", "alone-4"})
        EXPECT_EQ(logCount(dispatched(type)), 1) << type;
    EXPECT_EQ(logCount(notEmpty), 0);
}

TEST_F(ChatClientTest, ThreeFramesInOneReadInOrderAndAPartialFourthWaits)
{
    ChatRoomServer server;
    startAndLogIn(server);

    const std::string fourth = markerEvent("fourth");
    sendAndWait(server,
                markerEvent("first") + markerEvent("second") + markerEvent("third") +
                    fourth.substr(0, 11),
                "third");
    const std::string log = readLog();
    const size_t first = log.find(dispatched("first"));
    const size_t second = log.find(dispatched("second"));
    const size_t third = log.find(dispatched("third"));
    ASSERT_NE(first, std::string::npos);
    ASSERT_NE(second, std::string::npos);
    EXPECT_LT(first, second);
    EXPECT_LT(second, third);
    EXPECT_EQ(logCount(dispatched("fourth")), 0);

    sendAndWait(server, fourth.substr(11), "fourth");
}

TEST_F(ChatClientTest, HeartbeatReplyBodyLengthIsIgnored)
{
    ChatRoomServer server;
    startAndLogIn(server);
    sendAndWait(server, ChatRoomServer::header(ChatCmdHeartbeatReply, 12) + markerEvent("next"),
                "next");
}

// After an unusable body the rest of the same read is dropped; the next read parses afresh.
TEST_F(ChatClientTest, UnusableBodyDiscardsTheRestOfTheRead)
{
    struct Case
    {
        const char* name;
        std::string bad;
        bool parseError;
    };
    const std::string threeStrings = ChatRoomServer::strAvg({kProgramId, "", "lost"});
    const std::vector<Case> cases = {
        {"three strings", ChatRoomServer::frame(2001, threeStrings), false},
        {"empty body", ChatRoomServer::frame(2001, ""), false},
        {"length 2^31", ChatRoomServer::header(2001, 0x80000000u) + "abcdefgh", false},
        {"length 2^32-1", ChatRoomServer::header(2001, 0xffffffffu) + "abcdefgh", false},
        {"length above the bound", ChatRoomServer::header(2001, 5u * 1024 * 1024) + "abcd", false},
        {"not protobuf", ChatRoomServer::frame(2001, bytes({0xff, 0xff, 0xff, 0xff})), true},
        {"truncated third string",
         ChatRoomServer::frame(2001, ChatRoomServer::strAvg({kProgramId, ""}) +
                                         bytes({0x0a, 0x05, 'a', 'b'})),
         true},
    };
    ChatRoomServer server;
    startAndLogIn(server);

    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string tag = std::to_string(index++);
        const int parseErrors = logCount("msg parse error");
        sendAndWait(server, markerEvent("before-" + tag) + c.bad + markerEvent("victim-" + tag),
                    "before-" + tag);
        sendAndWait(server, markerEvent("after-" + tag), "after-" + tag);
        EXPECT_EQ(logCount(dispatched("victim-" + tag)), 0);
        EXPECT_EQ(logCount("msg parse error") > parseErrors, c.parseError);
    }
}

TEST_F(ChatClientTest, BodyThatFailsToParseIsUsedWhenItYieldsFourStrings)
{
    ChatRoomServer server;
    startAndLogIn(server);
    const std::string body =
        ChatRoomServer::strAvg({kProgramId, "", "partial", "{}"}) + bytes({0x0a, 0x09, 'x'});
    sendAndWait(server, ChatRoomServer::frame(2001, body), "partial");
    EXPECT_GE(logCount("msg parse error"), 1);
}

TEST_F(ChatClientTest, RoomFilter)
{
    struct Case
    {
        std::string roomId;
        std::string type;
        bool dispatched;
    };
    const std::vector<Case> cases = {
        {"room-prog42-x", "own-room", true}, {kProgramId, "exact-room", true},
        {"room-7", "other-room", false},     {"", "empty-room", false},
        {"room-7", "broadcast", true},       {"prog4", "prefix-only", false},
    };
    ChatRoomServer server;
    startAndLogIn(server);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        const int before = logCount(dispatched(c.type));
        sendAndWait(server,
                    ChatRoomServer::event(c.roomId, c.type, "{}") + markerEvent("mark-" + c.type),
                    "mark-" + c.type);
        EXPECT_EQ(logCount(dispatched(c.type)) - before, c.dispatched ? 1 : 0);
        if (!c.dispatched) {
            EXPECT_GE(logCount("roomId=" + c.roomId + " is not this room msg"), 1);
        }
    }

    // "common" passes the filter but is dropped without a line.
    const size_t logged = readLog().size();
    sendAndWait(server,
                ChatRoomServer::event(kProgramId, "common", "{\"eventCode\":\"PK\"}") +
                    markerEvent("after-common"),
                "after-common");
    EXPECT_EQ(logCount(dispatched("common")), 0);
    EXPECT_EQ(readLog().find("processPKMsg", logged), std::string::npos);
}

TEST_F(ChatClientTest, EmptyProgramIdLetsEveryRoomThrough)
{
    UserInfo::getInstance()->programId.clear();
    ChatRoomServer server;
    startAndLogIn(server);
    sendAndWait(server, ChatRoomServer::event("any-room", "anything", "{}"), "anything");
}

// Content the client cannot use is ignored, and the client goes on with the next event.
TEST_F(ChatClientTest, BadEventContentIsIgnored)
{
    const std::vector<std::string> contents = {
        "PK but not JSON {{{",
        "[\"PK\"]",
        std::string(100000, '[') + "\"PK\"",
        "{\"eventCode\":\"PK\"}",
        "{\"eventCode\":\"PKV2\",\"context\":[1,2]}",
        "{\"eventCode\":\"PK\",\"context\":{\"busiCode\":\"PK_SOMETHING_ELSE\"}}",
        "{\"eventCode\":\"PK\",\"context\":{\"busiCode\":7}}",
        "{\"eventCode\":{\"PK\":1}}",
        "{\"eventCode\":\"\",\"x\":\"PK\"}",
        "{\"eventCode\":\"OTHER\",\"x\":\"PUSH_MESSAGE\"}",
        "{\"eventCode\":\"PUSH_MESSAGE\"}",
        "{\"eventCode\":\"PUSH_MESSAGE\",\"context\":{\"message\":\"not json\"}}",
        "{\"eventCode\":\"PUSH_MESSAGE\",\"context\":{\"message\":\"{\\\"type\\\":\\\"other\\\"}\"}"
        "}",
        "{\"eventCode\":\"PUSH_MESSAGE\",\"context\":{\"message\":{\"type\":\"setPkAudio\"}}}",
        withNul("{\"eventCode\":\"PK\"\0\"}"),
    };
    ChatRoomServer server;
    startAndLogIn(server);
    int index = 0;
    for (const std::string& content : contents) {
        const std::string tag = "bad-content-" + std::to_string(index++);
        SCOPED_TRACE(tag);
        sendAndWait(server,
                    ChatRoomServer::event(kProgramId, tag, content) + markerEvent("after-" + tag),
                    "after-" + tag);
    }
    EXPECT_EQ(logCount("processPKVol, vol="), 0);
    EXPECT_EQ(logCount("PK_ACCEPT_REQUEST"), 0);
    EXPECT_EQ(logCount("pk finished"), 0);
}

TEST_F(ChatClientTest, IdsOfAnyLength)
{
    ChatRoomServer server;
    startAndLogIn(server);
    const std::string longRoom = std::string(1 << 20, 'r') + kProgramId;
    const std::string longType = "long-" + std::string(20000, 't');
    const std::string body = ChatRoomServer::strAvg(
        {longRoom, std::string(300000, 'x'), longType, "{}", "extra", std::string(1000, 'e')});
    ASSERT_TRUE(server.send(ChatRoomServer::frame(2001, body) + markerEvent("after-long")));
    ASSERT_TRUE(pumpUntil([&] { return logCount(dispatched("after-long")) == 1; }));
    // The long line was cut by the logger but written.
    EXPECT_GE(logCount("processMsg,type=long-tttt"), 1);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    setUpChatTestEnvironment();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
