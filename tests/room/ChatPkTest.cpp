// Room events that change the studio: co-host ("PK") events attach and remove the co-host layout
// in the media library, pushed "setPkAudio" messages set and store the co-host volume. libobs
// runs for real (vxmedia, with the vxcohost plug-in from the run folder) under the test's X server.
#include "ChatClient.h"
#include "ChatFrameHeader.h"
#include "ChatRoomServer.h"
#include "ChatTestSupport.h"
#include "JsonHelper.h"
#include "ObsCoreWrapper.h"
#include "PathManager.h"
#include "UserInfo.h"

#include <vxmedia.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string kProgramId = "prog42";
std::string gObsLog;

std::string readFile(const std::string& path)
{
    QFile file(QString::fromStdString(path));
    return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string();
}

std::string userConfigValue(const std::string& key)
{
    Json::Value root;
    JsonHelper::parse(readFile(PathManager::getUserConfigPath()), root);
    std::string value;
    JsonHelper::getString(root, key, value);
    return value;
}

std::string pkEvent(const std::string& eventCode, const std::string& context)
{
    return ChatRoomServer::event("room-" + kProgramId, "pk",
                                 "{\"eventCode\":\"" + eventCode + "\",\"context\":" + context +
                                     "}");
}

std::string acceptEvent(const std::string& launchUser, const std::string& pkUser)
{
    std::string context = "{\"busiCode\":\"PK_ACCEPT_REQUEST\"";
    if (!launchUser.empty()) {
        context += ",\"launchPkUserInfo\":{\"userId\":" + launchUser + "}";
    }
    if (!pkUser.empty()) {
        context += ",\"pkUserInfo\":{\"userId\":" + pkUser + "}";
    }
    return pkEvent("PK", context + "}");
}

// A pushed message whose "message" member carries the given JSON text.
std::string pushEvent(const std::string& messageJson)
{
    Json::Value context;
    context["message"] = messageJson;
    return pkEvent("PUSH_MESSAGE", JsonHelper::toString(context));
}

bool layoutOn()
{
    return core_filter_enabled("camera", "agora_filter") && core_source_exist("agora_video") &&
           core_source_exist("local_agora_video");
}

// libobs destroys a removed filter a little later, and the co-host plug-in takes no second
// filter while the first still exists; tests wait for that before attaching again.
bool waitFiltersDestroyed()
{
    return pumpUntil([] {
        const std::string log = readFile(gObsLog);
        int created = 0;
        int destroyed = 0;
        for (size_t p = log.find("at filterCreate"); p != std::string::npos;
             p = log.find("at filterCreate", p + 1)) {
            ++created;
        }
        for (size_t p = log.find("agorafilter destroy"); p != std::string::npos;
             p = log.find("agorafilter destroy", p + 1)) {
            ++destroyed;
        }
        return destroyed >= created;
    });
}

bool layoutOff()
{
    return !core_filter_enabled("camera", "agora_filter") && !core_source_exist("agora_video") &&
           !core_source_exist("local_agora_video");
}

class ChatPkTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        UserInfo::getInstance()->programId = kProgramId;
        UserInfo::getInstance()->userId = "u1";
        removeAgoraFilter();
        ASSERT_TRUE(layoutOff());
        clock = std::make_shared<TestChatClock>();
        client = std::make_unique<ChatClient>("127.0.0.1", server.portText(), nullptr, clock);
        ASSERT_TRUE(pumpUntil([&] { return server.countFrames(ChatCmdLogin) == 1; }));
    }

    void TearDown() override
    {
        client.reset();
        // As the main window does before it closes: libobs is never left with the layout on.
        removeAgoraFilter();
    }

    // Sends bytes followed by a marker event and waits until the marker is dispatched, so
    // everything before it has been handled.
    void sendAndSettle(const std::string& data)
    {
        const std::string type = "settle-" + std::to_string(++settles);
        ASSERT_TRUE(server.send(data + ChatRoomServer::event(kProgramId, type, "{}")));
        ASSERT_TRUE(pumpUntil([&] { return logCount("processMsg,type=" + type + "\r\n") == 1; }));
    }

    ChatRoomServer server;
    std::shared_ptr<TestChatClock> clock;
    std::unique_ptr<ChatClient> client;
    int settles = 0;
};

TEST_F(ChatPkTest, AcceptAttachesTheLayoutAndFinishRemovesIt)
{
    const std::vector<std::string> finishes = {"PK_TIE_FINISH", "PK_PUNISH_FINISH"};
    const std::vector<std::string> eventCodes = {"PK", "PKV2"};
    for (const std::string& eventCode : eventCodes) {
        for (const std::string& finish : finishes) {
            SCOPED_TRACE(eventCode + " " + finish);
            sendAndSettle(acceptEvent("\"12\"", "34"));
            EXPECT_TRUE(layoutOn());

            sendAndSettle(pkEvent(eventCode, "{\"busiCode\":\"" + finish + "\"}"));
            EXPECT_TRUE(layoutOff());
            ASSERT_TRUE(waitFiltersDestroyed());
        }
    }
    // The filter was made for the channel of both hosts' ids and the host's own user id
    // (numbers read as their text).
    EXPECT_NE(readFile(gObsLog).find("channelId=12-34,ownUserId=u1"), std::string::npos);
}

// A new co-host round right after the last one ended: the old filter is gone by the time the
// removal returns, so the plug-in takes the new one instead of refusing it as a second filter.
TEST_F(ChatPkTest, AcceptRightAfterFinishAttachesAWorkingFilter)
{
    const std::string accept = acceptEvent("\"12\"", "34");
    const std::string finish = pkEvent("PK", "{\"busiCode\":\"PK_TIE_FINISH\"}");
    // All in one read, so the client handles them back to back.
    sendAndSettle(accept + finish + accept + finish + accept);
    EXPECT_TRUE(layoutOn());
    // And straight through the bridge, with no room traffic in between.
    for (int round = 0; round < 5; ++round) {
        removeAgoraFilter();
        addAgoraFilter("12-34", "u1");
        EXPECT_TRUE(layoutOn());
    }
    EXPECT_EQ(readFile(gObsLog).find("second filter refused"), std::string::npos);
}

TEST_F(ChatPkTest, AcceptWithoutTheOtherHostStillAttaches)
{
    sendAndSettle(acceptEvent("\"77\"", ""));
    EXPECT_TRUE(layoutOn());
    EXPECT_NE(readFile(gObsLog).find("channelId=77-,ownUserId=u1"), std::string::npos);
}

TEST_F(ChatPkTest, OtherRoomsAndOtherCodesLeaveTheLayoutAlone)
{
    sendAndSettle(ChatRoomServer::event(
        "room-9", "pk", "{\"eventCode\":\"PK\",\"context\":{\"busiCode\":\"PK_ACCEPT_REQUEST\"}}"));
    sendAndSettle(pkEvent("PK", "{\"busiCode\":\"PK_INVITE\"}"));
    sendAndSettle(pkEvent("OTHER", "{\"busiCode\":\"PK_ACCEPT_REQUEST\"}"));
    EXPECT_TRUE(layoutOff());

    ASSERT_TRUE(waitFiltersDestroyed());
    sendAndSettle(acceptEvent("\"1\"", "\"2\""));
    ASSERT_TRUE(layoutOn());
    sendAndSettle(pkEvent("PUSH_MESSAGE", "{\"busiCode\":\"PK_TIE_FINISH\"}"));
    EXPECT_TRUE(layoutOn());
}

TEST_F(ChatPkTest, SetPkAudioClampsAppliesAndStoresTheVolume)
{
    ASSERT_EQ(core_create_new_source("color_source", "audio_output_capture", 1), 0);
    struct Case
    {
        std::string message;
        int volume;
    };
    const std::vector<Case> cases = {
        {"{\"type\":\"setPkAudio\",\"data\":{\"voice\":30}}", 30},
        {"{\"type\":\"setPkAudio\",\"data\":{\"voice\":-5}}", 0},
        {"{\"type\":\"setPkAudio\",\"data\":{\"voice\":75}}", 60},
        {"{\"type\":\"setPkAudio\",\"data\":{\"voice\":60}}", 60},
        {"{\"type\":\"setPkAudio\",\"data\":{\"voice\":\"45\"}}", 45},
        {"{\"type\":\"setPkAudio\",\"data\":{\"voice\":1}}", 1},
        {"{\"type\":\"setPkAudio\",\"data\":{}}", 0},
        {"{\"type\":\"setPkAudio\",\"data\":{\"voice\":59}}", 59},
        {"{\"type\":\"setPkAudio\"}", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        sendAndSettle(pushEvent(c.message));
        EXPECT_EQ(userConfigValue("manualOutputVol"), std::to_string(c.volume));
        EXPECT_NEAR(core_get_source_volume("audio_output_capture"), c.volume / 100.0f, 1e-4);
        EXPECT_GE(logCount("processPKVol, vol=" + std::to_string(c.volume) + "\r\n"), 1);
    }

    // Other message types change nothing.
    sendAndSettle(pushEvent("{\"type\":\"other\",\"data\":{\"voice\":20}}"));
    sendAndSettle(pushEvent("not json"));
    EXPECT_EQ(userConfigValue("manualOutputVol"), "0");
}

// The client's thread stores the volume while the interface thread writes other settings of the
// same file: no write may be lost to an interleaved read-change-write.
TEST_F(ChatPkTest, VolumeWritesDoNotLoseTheInterfaceThreadsWrites)
{
    std::string burst;
    for (int i = 0; i < 60; ++i) {
        burst +=
            pushEvent("{\"type\":\"setPkAudio\",\"data\":{\"voice\":" + std::to_string(i) + "}}");
    }
    ASSERT_TRUE(server.send(burst));
    const int keys = 150;
    for (int i = 0; i < keys; ++i) {
        saveUserConfigJson("key" + std::to_string(i), std::to_string(i));
        QCoreApplication::processEvents();
    }
    sendAndSettle(std::string());
    for (int i = 0; i < keys; ++i) {
        EXPECT_EQ(userConfigValue("key" + std::to_string(i)), std::to_string(i));
    }
    EXPECT_EQ(userConfigValue("manualOutputVol"), "59");
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    setUpChatTestEnvironment();

    // The media library's folders, the co-host plug-in's settings and a small scene.
    const QString work = QDir::currentPath();
    const std::string config = (work + "/plugin_config").toStdString();
    QFile basic(work + "/plugin_config/basic.json");
    basic.open(QIODevice::WriteOnly);
    basic.write("{\"obs_normal\":{\"Video\":{\"resolution\":{\"list\":[{\"w\":1280,\"h\":720}],"
                "\"select\":0},\"fps\":{\"list\":[\"30\"],\"select\":0},\"VBitrate\":{\"list\":"
                "[1000],\"select\":0}},\"StreamEncoder\":\"obs_x264\"}");
    basic.close();
    QFile settings(work + "/settings.ini");
    settings.open(QIODevice::WriteOnly);
    settings.write("[General]\nrtcAppId=0123456789abcdef0123456789abcdef\n");
    settings.close();
    setenv("VXLIVE_SETTINGS", (work + "/settings.ini").toUtf8().constData(), 1);

    const char* runDir = std::getenv("VX_RUN_DIR");
    const std::string run = runDir ? runDir : ".";
    gObsLog = (work + "/obslog.log").toStdString();
    if (!core_init(nullptr, (run + "/plugins").c_str(), (run + "/data/plugins/%module%").c_str(),
                   config.c_str(), config.c_str(), gObsLog.c_str(),
                   (work + "/crashes").toUtf8().constData(), nullptr)) {
        // libobs says why in its own log; show it, the temporary folder goes with the process.
        QFile log(QString::fromStdString(gObsLog));
        log.open(QIODevice::ReadOnly);
        fprintf(stderr, "core_init failed; libobs log:\n%s\n",
                log.readAll().right(4000).constData());
        return 1;
    }
    if (core_create_new_source("color_source", "camera", 1) != 0) {
        fprintf(stderr, "no camera source\n");
        return 1;
    }

    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
