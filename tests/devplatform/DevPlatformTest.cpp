/*
 * Drives the client's web layer, WebApi, against a DevPlatform started on this machine and checks
 * what the listeners are told. The fixture starts a platform in a temporary folder, writes the
 * settings it hands out to a file and has AppSettings read them. Requests are answered later: a
 * test makes a call, then takes the answer from Calls::next(), which waits and returns the
 * recorded lines in order. UserInfo, AppConfig and serverTimeOffset are shared by the whole
 * process, so SetUp resets what the tests use and TearDown lets open requests end. Other tests use
 * raw room sockets, plain GETs, the platform's program and, outside the fixture, the port picker.
 */
#include "DevPlatform.h"

#include "AppConfig.h"
#include "AppSettings.h"
#include "HttpManager.h"
#include "NginxRtmpIngest.h"
#include "RoomServer.h"
#include "RsaEncryptor.h"
#include "ServerClock.h"
#include "Singleton.h"
#include "TestHttpsServer.h"
#include "TestSettings.h"
#include "UserInfo.h"
#include "WebApi.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QSslConfiguration>
#include <QtEndian>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

using devplatform::DevPlatform;
using devplatform::PlatformOptions;
using vxtest::waitUntil;

namespace {

using Params = std::map<std::string, std::string>;

// Lower-case hex digest, the form in which the account sign-in sends a password.
std::string md5(const QString& text)
{
    return QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5).toHex().toStdString();
}

// Writes every listener call down as one line.
class Calls : public OnMainListener,
              public OnLoginFinishedListener,
              public OnStartListener,
              public OnSaveLiveTimeListener,
              public OnAppUpdateListener
{
public:
    // Grows by one entry per listener call, in order of arrival. Nothing is removed, so a call a
    // test did not expect shifts what its later next() calls return.
    std::vector<std::string> lines;
    // Filled by a successful sign-in; a failed one leaves the earlier value in place.
    LoginUserInfo user;
    // Overwritten by each public-key answer whatever its code, so "key 200" has to be checked
    // before the key is used.
    std::string pubKey;

    // An empty url still leaves the blank after the code, so a refusal reads "push -1133 " with a
    // space at its end.
    void onGetPushStream(int code, const std::string&, const std::string& url) override
    {
        add("push " + std::to_string(code) + " " + url);
    }
    void onStartLive(int code, const std::string&) override
    {
        add("start " + std::to_string(code));
    }
    void onStopLive(int code, const std::string&) override { add("stop " + std::to_string(code)); }
    // A refusal comes with an empty domain and port 0 and reads, for example, "room -17 :0".
    void onCheckEnterRoom(int code, const RoomServerInfo& info) override
    {
        add("room " + std::to_string(code) + " " + info.serverDomain + ":" +
            std::to_string(info.dataPort));
    }
    void onGetPublicKey(int code, const std::string& key, bool) override
    {
        pubKey = key;
        add("key " + std::to_string(code));
    }
    // The launcher's id comes first. Without a session both ids are empty and just the dash
    // between them is left: "pk -1240 -".
    void onGetPkInfo(int code, const PkInfo& info) override
    {
        add("pk " + std::to_string(code) + " " + info.launchUserId + "-" + info.pkUserId);
    }
    void onUploadFile(int code, bool) override { add("upload " + std::to_string(code)); }
    // This callback carries no code, so 200 is written by hand to give success and failure lines
    // the same form.
    void onLoginSuccess(const LoginUserInfo& info) override
    {
        user = info;
        add("login 200 " + info.userId + " " + info.programId);
    }
    void onLoginFailed(int code, const std::string&) override
    {
        add("login " + std::to_string(code));
    }
    // Nothing is passed along; the result is read from the global serverTimeOffset.
    void onGetServerTime() override { add("time"); }
    // Three blanks stand between the code and the urls, so a refusal with empty urls ends in all
    // three: "urls -10   ".
    void onGetUrlSuc(int code, const CommonUrlInfo& info) override
    {
        add("urls " + std::to_string(code) + " " + info.qqLoginUrl + " " + info.wechatLoginUrl +
            " " + info.enterRoomUrl);
    }
    void onSaveLiveTime(int code, const std::string&) override
    {
        add("livetime " + std::to_string(code));
    }
    void onAppCheckUpdate(int code, const std::string&, const AppUpdateInfo& info) override
    {
        add("update " + std::to_string(code) + " " + info.updateType);
    }

    // The next call's line (waits up to 8 s for it).
    std::string next()
    {
        // Compares counts, so a call that arrived before next() was asked for is returned at once.
        // After a timeout `taken` has not moved, and a line that comes late goes to the following
        // next().
        if (!waitUntil([this] { return lines.size() > taken; }, 8000))
            return "(no call)";
        return lines[taken++];
    }

private:
    void add(const std::string& line) { lines.push_back(line); }
    // Index in `lines` of the first entry not yet handed out.
    size_t taken = 0;
};

// Gives each test a platform of its own and points the process-wide client at it. The order of the
// members matters: they are destroyed from last to first, so the platform is gone before the
// folder it works in is removed.
class DevPlatformTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(folder.isValid() && settingsDir.isValid());
        PlatformOptions options;
        // A subfolder that does not exist yet: the platform has to create it, so the permissions
        // checked on it later are the platform's doing and not those of QTemporaryDir.
        options.folder = folder.filePath("platform");
        platform = std::make_unique<DevPlatform>(options);
        QString error;
        ASSERT_TRUE(platform->start(&error)) << error.toStdString();
        pointVxliveAt(platform->vxliveSettings());
        UserInfo* user = UserInfo::getInstance();
        // Ids left by an earlier test would belong to a platform that is gone, and this one would
        // not know the session.
        user->userId.clear();
        user->programId.clear();
        user->sessionId.clear();
        AppConfig::getInstance()->clientVersion = "1.0.0.1";
        // The client's requests are timed with this offset; one left over from another test would
        // get them refused as stale, with -12.
        serverTimeOffset = 0;
    }

    void TearDown() override
    {
        // Requests under way hold a pointer to `calls`, which dies with the fixture right after
        // this. Waiting until none is in flight keeps a late answer from reaching a destroyed
        // listener.
        EXPECT_TRUE(waitUntil([] { return manager()->inFlightCount() == 0; }, 8000));
    }

    // Can be called again in the middle of a test to change the client's settings, as the case
    // with another secret does. The reload is what makes the newly written file count.
    void pointVxliveAt(const QMap<QString, QString>& settings)
    {
        ASSERT_FALSE(vxtest::writeSettings(settingsDir.path(), settings).isEmpty());
        AppSettings::reload();
    }

    static HttpManager* manager() { return Singleton<HttpManager>::getInstance(); }

    // Signs in with the account form's parameters and fills UserInfo as the sign-in window does.
    void signIn(const char* identity, const char* password)
    {
        Params p = {{"identity", identity}, {"password", md5(QString::fromLatin1(password))}};
        WebApi::anchorLogin(p, &calls);
        // Searching backwards from position 0 can match at the start alone, so this is a
        // starts-with test: 0 for "login 200 10001 20001", npos for "login -1001" or "(no call)".
        ASSERT_EQ(calls.next().rfind("login 200", 0), 0u);
        useSession(calls.user);
    }

    // Calls such as checkEnterRoom() take no ids from their caller; the client reads them from
    // here, so a test can also change single fields to send a wrong mix.
    static void useSession(const LoginUserInfo& info)
    {
        UserInfo* user = UserInfo::getInstance();
        user->userId = info.userId;
        user->programId = info.programId;
        user->sessionId = info.sessionId;
    }

    // A GET over the platform's CA, redirects followed; the body, or empty on an error.
    QByteArray get(const QString& url, QUrl* finalUrl = nullptr)
    {
        // Made anew for each call, so no cookies pass from one get() to the next.
        QNetworkAccessManager nam;
        QNetworkRequest request{QUrl(url)};
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        // Replaces the list of authorities instead of adding to it. The platform's certificate
        // comes from its own CA, which the system's list does not hold.
        tls.setCaCertificates(QSslCertificate::fromPath(platform->caCertFile()));
        request.setSslConfiguration(tls);
        // Redirects are followed, but not from https down to http. The web sign-in test needs this
        // to land on the page behind the first address.
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                             QNetworkRequest::NoLessSafeRedirectPolicy);
        QNetworkReply* reply = nam.get(request);
        waitUntil([reply] { return reply->isFinished(); }, 8000);
        // QNetworkReply counts HTTP statuses from 400 up as errors too, so such an answer comes
        // back empty even when it had a page.
        const QByteArray body =
            reply->error() == QNetworkReply::NoError ? reply->readAll() : QByteArray();
        // After redirects url() is the address finally reached, not the one asked for.
        if (finalUrl)
            *finalUrl = reply->url();
        delete reply;
        return body;
    }

    QTemporaryDir folder;
    QTemporaryDir settingsDir;
    // Held by pointer so that a test can end the platform early with reset() and go on without it.
    std::unique_ptr<DevPlatform> platform;
    Calls calls;
};

TEST_F(DevPlatformTest, SignInRoadOfTheWebLayer)
{
    WebApi::getServerTime(&calls);
    EXPECT_EQ(calls.next(), "time");
    // Both sides read the same machine's clock, so the true offset is 0; two seconds are left for
    // rounding and a slow answer.
    EXPECT_LE(std::abs(serverTimeOffset), 2);

    WebApi::getUrl(&calls);
    const std::string base = platform->apiBaseUrl().toStdString();
    // The base address ends in a slash, so the paths are added without one. The order is that of
    // onGetUrlSuc: QQ, WeChat, room page.
    EXPECT_EQ(calls.next(), "urls 200 " + base + "auth/auto?type=qq&from=pcClient " + base +
                                "auth/auto?type=weixin&from=pcClient " + base + "auth/enter-room");

    WebApi::appCheckUpdate(&calls);
    EXPECT_EQ(calls.next(), "update 200 NO");

    // host1 with the password of host2. This and the unknown identity below must both give -1001,
    // so the answer does not tell which of the two was wrong.
    Params wrong = {{"identity", "host1"}, {"password", md5("vxdemo2")}};
    WebApi::anchorLogin(wrong, &calls);
    EXPECT_EQ(calls.next(), "login -1001");
    Params unknown = {{"identity", "nobody"}, {"password", md5("vxdemo1")}};
    WebApi::anchorLogin(unknown, &calls);
    EXPECT_EQ(calls.next(), "login -1001");

    signIn("host2", "vxdemo2");
    EXPECT_EQ(calls.user.userId, "10002");
    EXPECT_EQ(calls.user.programId, "20002");
    EXPECT_EQ(calls.user.sessionId.size(), 32u);
    EXPECT_EQ(calls.user.avatar, base + "static/avatar/10002.jpg");

    // The avatar the main window fetches is a JPEG picture.
    const QByteArray jpeg = get(QString::fromStdString(calls.user.avatar));
    // A JPEG file starts with these three bytes, so an empty body or an error page fails here.
    EXPECT_TRUE(jpeg.startsWith("\xff\xd8\xff")) << jpeg.left(40).toHex().toStdString();
}

TEST_F(DevPlatformTest, LiveRoadCohostAndLiveTime)
{
    signIn("host1", "vxdemo1");

    WebApi::checkEnterRoom(&calls);
    EXPECT_EQ(calls.next(), "room 200 127.0.0.1:" + std::to_string(platform->roomPort()));

    // From here on the order of calls counts, as the platform remembers whether the programme is
    // live: an address is given, then refused with -1133 once startLive() has gone through, and
    // given again after stopLive().
    WebApi::getPushStream(&calls);
    EXPECT_EQ(calls.next(), "push 200 " + platform->ingestAppUrl().toStdString() + "/20001");
    WebApi::startLive(1280, 720, &calls);
    EXPECT_EQ(calls.next(), "start 200");
    // A programme left live: the client is told to stop it first.
    WebApi::getPushStream(&calls);
    EXPECT_EQ(calls.next(), "push -1133 ");

    WebApi::saveLiveTime(15, false, &calls);
    EXPECT_EQ(calls.next(), "livetime 200");
    // 15 was accepted just before in the same live state, so -1139 is about the value itself.
    WebApi::saveLiveTime(90000, false, &calls);
    EXPECT_EQ(calls.next(), "livetime -1139");

    WebApi::getPkInfo(&calls);
    EXPECT_EQ(calls.next(), "pk -1240 -");
    QString message;
    // A host can be named by its identity or by its user id: "10002" is host2, which has not
    // signed in here and need not have.
    ASSERT_TRUE(platform->startCohost("host1", "10002", &message)) << message.toStdString();
    WebApi::getPkInfo(&calls);
    EXPECT_EQ(calls.next(), "pk 200 10001-10002");
    EXPECT_FALSE(platform->startCohost("host2", "host1", &message)); // one session per host
    // Either side can end the session: host1 launched it and host2 stops it.
    ASSERT_TRUE(platform->stopCohost("host2", &message));
    WebApi::getPkInfo(&calls);
    EXPECT_EQ(calls.next(), "pk -1240 -");

    WebApi::stopLive(&calls);
    EXPECT_EQ(calls.next(), "stop 200");
    // The same 15 that was accepted during the live programme is refused with -1135 once it has
    // been stopped.
    WebApi::saveLiveTime(15, true, &calls);
    EXPECT_EQ(calls.next(), "livetime -1135");
    WebApi::getPushStream(&calls);
    EXPECT_EQ(calls.next(), "push 200 " + platform->ingestAppUrl().toStdString() + "/20001");
}

TEST_F(DevPlatformTest, UploadedLogZipIsKeptByteForByte)
{
    signIn("host1", "vxdemo1");
    // The length is given because the data holds a zero byte, where a plain C string would end: 4
    // bytes of signature, 9 of "log-bytes", the zero, 0xff and 5 of " tail" make 20. Zero and 0xff
    // would also show up any handling of the upload as text.
    const QByteArray zip("PK\x03\x04log-bytes\0\xff tail", 20);
    const QString path = settingsDir.filePath("logs.zip");
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(zip);
    // Closing writes out what QFile still buffers; the upload reads the file by its path.
    f.close();

    WebApi::uploadFile(path.toStdString(), &calls, false);
    EXPECT_EQ(calls.next(), "upload 200");
    const QStringList kept = QDir(platform->uploadFolder()).entryList(QDir::Files);
    ASSERT_EQ(kept.size(), 1);
    // The kept name starts with the user id of the session that sent it.
    EXPECT_TRUE(kept[0].startsWith("10001-")) << kept[0].toStdString();
    QFile in(QDir(platform->uploadFolder()).filePath(kept[0]));
    ASSERT_TRUE(in.open(QIODevice::ReadOnly));
    EXPECT_EQ(in.readAll(), zip);

    // Without a session nothing is kept.
    UserInfo::getInstance()->sessionId = "0123456789abcdef0123456789abcdef";
    WebApi::uploadFile(path.toStdString(), &calls, true);
    EXPECT_EQ(calls.next(), "upload -17");
    // The code alone would not show that the bytes were dropped. The count is still 1, the file of
    // the first upload.
    EXPECT_EQ(QDir(platform->uploadFolder()).entryList(QDir::Files).size(), 1);
}

TEST_F(DevPlatformTest, RefusesWrongSignatureForeignSessionAndStaleClock)
{
    signIn("host1", "vxdemo1");

    // Another host's ids with this session.
    UserInfo::getInstance()->programId = "20002";
    WebApi::checkEnterRoom(&calls);
    EXPECT_EQ(calls.next(), "room -17 :0");
    // Put back so that the clock is the one thing wrong with the next request.
    UserInfo::getInstance()->programId = "20001";

    // A clock an hour behind: -12, after which the client asks the time and is right again.
    serverTimeOffset = -3600;
    WebApi::checkEnterRoom(&calls);
    EXPECT_EQ(calls.next(), "room -12 :0");
    // The client's own time request adds no line to `calls`, so the global is the one sign that it
    // is done. The next request has to wait for that, or it would be sent with the old offset.
    EXPECT_TRUE(waitUntil([] { return std::abs(serverTimeOffset) <= 2; }, 8000));
    WebApi::checkEnterRoom(&calls);
    EXPECT_EQ(calls.next(), "room 200 127.0.0.1:" + std::to_string(platform->roomPort()));

    // A client with another secret: its signature is refused on every endpoint.
    QMap<QString, QString> settings = platform->vxliveSettings();
    // The address stays as it was, so requests reach the same platform and differ in their
    // signature alone.
    settings["appSecret"] = QString::fromLatin1(vxtest::kTestAppSecret);
    pointVxliveAt(settings);
    WebApi::getUrl(&calls);
    EXPECT_EQ(calls.next(), "urls -10   ");
    WebApi::checkEnterRoom(&calls);
    EXPECT_EQ(calls.next(), "room -10 :0");
}

TEST_F(DevPlatformTest, RoomServerPushesCohostEventsToBothHosts)
{
    // Speaks the room protocol over a bare TCP socket and logs in with the programme id as first
    // field. The caller must keep the returned socket: destroying it closes the connection, and
    // the platform then has nobody to push to.
    auto connectHost = [this](const std::string& programId) {
        auto socket = std::make_unique<QTcpSocket>();
        socket->connectToHost(QHostAddress::LocalHost, platform->roomPort());
        EXPECT_TRUE(socket->waitForConnected(3000));
        const std::string login = vxpeers::RoomServer::frame(
            101, vxpeers::RoomServer::strAvg(
                     {programId, "127.0.0.1", "0", "青禾星屿123456", "{\"type\":0}"}));
        socket->write(login.data(), qint64(login.size()));
        socket->waitForBytesWritten(3000);
        return socket;
    };
    auto host1 = connectHost("20001");
    auto host2 = connectHost("20002");
    // That the login was written does not mean the platform has read it yet, so its status is
    // polled before going on.
    ASSERT_TRUE(
        waitUntil([this] { return platform->status().contains("1 room connection"); }, 5000));

    // Heartbeats are answered with the 8-byte reply.
    const std::string heartbeat = vxpeers::RoomServer::frame(104, "");
    host1->write(heartbeat.data(), qint64(heartbeat.size()));
    QByteArray got;
    // TCP may deliver the reply in pieces, so each poll appends what came and the total is
    // measured. The reply must be read off here, or it would stand in front of host1's co-host
    // frame below.
    waitUntil([&] { return (got += host1->readAll()).size() >= 8; }, 5000);
    // The last four bytes are the length of the body, 0, so nothing follows the header.
    EXPECT_EQ(got.toHex().toStdString(), "0000045000000000");

    QString message;
    ASSERT_TRUE(platform->startCohost("host1", "host2", &message));
    // The count in the message shows that the event went out over both sockets.
    EXPECT_TRUE(message.contains("2 room connection")) << message.toStdString();
    for (auto* socket : {host1.get(), host2.get()}) {
        QByteArray bytes;
        waitUntil(
            [&] {
                bytes += socket->readAll();
                // A frame is an 8-byte header, whose last four bytes give the body's length in
                // big-endian order, and then the body: with a length of 300 reading goes on until
                // 308 bytes are there. The size is tested first because the length cannot be read
                // from a shorter header.
                return bytes.size() >= 8 &&
                       bytes.size() >= 8 + int(qFromBigEndian<quint32>(bytes.constData() + 4));
            },
            5000);
        ASSERT_GE(bytes.size(), 8);
        std::vector<std::string> strs;
        ASSERT_TRUE(vxpeers::RoomServer::decodeStrAvg(bytes.mid(8).toStdString(), strs));
        ASSERT_EQ(strs.size(), 4u);
        // Each host's frame names its own programme, while the two user ids checked below are the
        // same in both: host1 launched, host2 is the partner.
        EXPECT_NE(strs[0].find(socket == host1.get() ? "20001" : "20002"), std::string::npos);
        EXPECT_NE(strs[2], "common");
        const QJsonObject content =
            QJsonDocument::fromJson(QByteArray::fromStdString(strs[3])).object();
        EXPECT_EQ(content["eventCode"].toString(), "PKV2");
        const QJsonObject context = content["context"].toObject();
        EXPECT_EQ(context["busiCode"].toString(), "PK_ACCEPT_REQUEST");
        EXPECT_EQ(context["launchPkUserInfo"].toObject()["userId"].toString(), "10001");
        EXPECT_EQ(context["pkUserInfo"].toObject()["userId"].toString(), "10002");
    }
    ASSERT_TRUE(platform->stopCohost("host1", &message));
    QByteArray finish;
    // Read at host2 although host1 was named in the stop, as the end must reach the other side
    // too. The body is plain text within the frame, so a search in the raw bytes is enough.
    waitUntil([&] { return (finish += host2->readAll()).contains("PK_TIE_FINISH"); }, 5000);
    EXPECT_TRUE(finish.contains("PK_TIE_FINISH"));
}

TEST_F(DevPlatformTest, WebSignInEndsOnTheCompletionPageWithAUsableSession)
{
    const QString start = platform->apiBaseUrl() + "auth/auto?type=qq&from=pcClient";
    QUrl at;
    const QByteArray loginPage = get(start, &at);
    EXPECT_TRUE(at.path() == "/login/qq") << at.toString().toStdString();
    // The sign-in page itself is not the completion page.
    EXPECT_FALSE(at.toString().contains(platform->loginCompleteMarker()));
    const QRegularExpression link("href=\"(/auth/auto\\?type=qq&ticket=[0-9a-f]+)\"");
    // Takes the first sign-in link on the page, which belongs to host1, as the user id 10001 below
    // shows. Without a match captured(1) is empty, and the assertion after it prints the page.
    const QString ticketUrl = link.match(QString::fromUtf8(loginPage)).captured(1);
    ASSERT_FALSE(ticketUrl.isEmpty()) << loginPage.toStdString();

    // The link starts with a slash and the base address ends in one, so mid(1) drops the first
    // character: "/auth/auto?..." becomes "auth/auto?...".
    const QByteArray done = get(platform->apiBaseUrl() + ticketUrl.mid(1), &at);
    EXPECT_TRUE(at.toString().contains(platform->loginCompleteMarker()));
    // The page text is the JSON object the client cuts out and reads, short enough for the
    // hand-off block.
    EXPECT_LT(QString::fromUtf8(done).size(), 1998);
    // Anything around the JSON, such as markup, makes the parse fail; the object is then empty and
    // its code reads as 0, not 200.
    const QJsonObject result = QJsonDocument::fromJson(done).object();
    EXPECT_EQ(result["code"].toInt(), 200);
    const QJsonObject data = result["data"].toObject();
    EXPECT_EQ(data["userId"].toString(), "10001");

    // useSession() copies just the three fields set below, so an empty JSON value is enough to
    // build this from.
    LoginUserInfo info(Json::Value{});
    info.userId = data["userId"].toString().toStdString();
    info.programId = data["programId"].toString().toStdString();
    info.sessionId = data["sessionId"].toString().toStdString();
    useSession(info);
    // Shows that the session from the web page is accepted by the signed requests just like one
    // from the account form.
    WebApi::checkEnterRoom(&calls);
    EXPECT_EQ(calls.next(), "room 200 127.0.0.1:" + std::to_string(platform->roomPort()));

    // A ticket is good for one sign-in only.
    const QJsonObject again =
        QJsonDocument::fromJson(get(platform->apiBaseUrl() + ticketUrl.mid(1))).object();
    EXPECT_EQ(again["code"].toInt(), -1002);

    // The room page opens with the token the main window encrypts.
    WebApi::getPublicKey(&calls, true);
    EXPECT_EQ(calls.next(), "key 200");
    RsaEncryptor rsa;
    ASSERT_TRUE(rsa.setPubKey(calls.pubKey));
    // Written the way jsoncpp's fast writer puts it: keys in alphabetical order and a newline at
    // the end.
    const std::string token =
        rsa.encrypt("{\"programId\":\"20001\",\"sessionId\":\"" + info.sessionId +
                    "\",\"timestamp\":\"42\",\"userId\":\"10001\"}\n");
    ASSERT_FALSE(token.empty());
    const QByteArray room =
        get(platform->apiBaseUrl() + "auth/enter-room?token=" + QString::fromStdString(token));
    // get() returns an empty body on an error, which would pass the check for the refusal text
    // below; finding the programme id shows that the page really came.
    EXPECT_TRUE(room.contains("20001")) << room.toStdString();
    EXPECT_FALSE(room.contains("令牌无效"));
}

TEST_F(DevPlatformTest, SecondStartKeepsItsCaAndSecretWithOwnerOnlyFiles)
{
    const QString caBefore = platform->caCertFile();
    QFile ca(caBefore);
    ASSERT_TRUE(ca.open(QIODevice::ReadOnly));
    const QByteArray caBytes = ca.readAll();
    const QString secret = platform->appSecret();
    EXPECT_EQ(secret.size(), 32);
    EXPECT_TRUE(QRegularExpression("^[a-z0-9]{32}$").match(secret).hasMatch());
    // Ends the first platform before another one opens the same folder. What is compared later was
    // copied above, since `platform` is null from here on.
    platform.reset();

    PlatformOptions options;
    options.folder = folder.filePath("platform");
    options.startIngest = false;
    DevPlatform again(options);
    QString error;
    ASSERT_TRUE(again.start(&error)) << error.toStdString();
    EXPECT_EQ(again.appSecret(), secret);
    QFile ca2(again.caCertFile());
    ASSERT_TRUE(ca2.open(QIODevice::ReadOnly));
    EXPECT_EQ(ca2.readAll(), caBytes);

    // Each of these files holds a secret or a private key, so neither the group nor others may
    // read them.
    const QDir dir(options.folder);
    for (const char* secretFile :
         {"app-secret", "pki/ca.key", "pki/localhost.key", "pki/room-token.key"}) {
        const QFile::Permissions p = QFile(dir.filePath(secretFile)).permissions();
        EXPECT_FALSE(p & (QFile::ReadGroup | QFile::ReadOther)) << secretFile;
    }
    // On a folder the execute bit is the right to enter it, so others can neither list the folder
    // nor reach a file in it by name.
    EXPECT_FALSE(QFile(options.folder).permissions() & (QFile::ExeOther | QFile::ReadOther));
}

TEST_F(DevPlatformTest, ProgramServesWritesSettingsAndTakesCohostCommands)
{
    // The program under test runs a platform of its own in another folder, so the fixture's is not
    // needed.
    platform.reset();
    const QString dir = folder.filePath("program");
    const QString ini = folder.filePath("vxlive.ini");
    QProcess serve;
    // Puts error output into the same stream, so that the message of a failed start shows both.
    serve.setProcessChannelMode(QProcess::MergedChannels);
    serve.start(VX_DEVPLATFORM_EXE, {"serve", "--dir", dir, "--no-ingest", "--settings-out", ini,
                                     "--set", "cameraStandIn=/x/y.mp4"});
    // The settings file serves as the sign that the program is up; the commands below need it
    // running.
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(ini); }, 30000))
        << serve.readAll().toStdString();
    QSettings settings(ini, QSettings::IniFormat);
    EXPECT_TRUE(settings.value("apiBaseUrl").toString().startsWith("https://localhost:"));
    EXPECT_EQ(settings.value("cameraStandIn").toString(), "/x/y.mp4");
    EXPECT_EQ(settings.value("appSecret").toString().size(), 32);
    // The file carries the application secret, so it is held to the same rule as the platform's
    // own secret files.
    EXPECT_FALSE(QFile(ini).permissions() & (QFile::ReadGroup | QFile::ReadOther));

    // Each command is a process of its own; the shared --dir is what leads it to the running
    // platform.
    auto command = [&](const QStringList& args, int* exitCode) {
        QProcess p;
        p.start(VX_DEVPLATFORM_EXE, QStringList(args) << "--dir" << dir);
        p.waitForFinished(10000);
        *exitCode = p.exitCode();
        return QString::fromUtf8(p.readAllStandardOutput());
    };
    int code = -1;
    EXPECT_TRUE(command({"cohost", "start", "host1", "host2"}, &code).startsWith("ok co-host"));
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(command({"status"}, &code).contains("co-hosting with host2"));
    // A refusal has to show in the text and in the exit code, 1 instead of 0, so that a script can
    // go by either.
    EXPECT_TRUE(command({"cohost", "start", "host1", "nobody"}, &code).startsWith("error"));
    EXPECT_EQ(code, 1);
    EXPECT_TRUE(command({"cohost", "stop", "host2"}, &code).startsWith("ok"));

    // Sends SIGTERM. Exit code 0 means the program has to catch the signal and end in order.
    serve.terminate();
    EXPECT_TRUE(serve.waitForFinished(10000));
    EXPECT_EQ(serve.exitCode(), 0);
}

} // namespace

// A port picked for a server stays the picking program's while that server is down between a stop
// and a restart: another program's pick (here a child process's) is refused it, and once a program
// has ended its ports are free again.
TEST(FreeTcpPort, APickedPortIsNoOtherProgramsUntilItsProgramEnds)
{
    // The child's answer travels in its exit status: 1 for granted, 0 for refused, and a child
    // ended by a signal counts as refused. It leaves with _exit() so that the exit handlers and
    // output buffers copied from the test program are not run or written a second time.
    const auto grantedToAChild = [](int port) {
        const pid_t pid = fork();
        if (pid == 0)
            _exit(vxpeers::reserveTcpPort(port) ? 1 : 0);
        int status = 0;
        // On return the child has ended, so the ports it held are free again; the last check
        // relies on this.
        waitpid(pid, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 1;
    };
    const int port = vxpeers::freeTcpPort();
    ASSERT_GT(port, 0);
    ASSERT_FALSE(vxpeers::canConnectTcp(port)); // no server on it, as between a stop and a restart
    EXPECT_FALSE(grantedToAChild(port)) << "another program was granted port " << port;
    // The program that holds the port is refused a second reservation as well.
    EXPECT_FALSE(vxpeers::reserveTcpPort(port)) << "port " << port << " granted twice";

    int childs = 0; // a port the first child had (others may hold some near it)
    // Tries port + 1 to port + 49 and stops at the first one granted; 0 means that none was.
    for (int p = port + 1; p < port + 50 && childs == 0; ++p)
        childs = grantedToAChild(p) ? p : 0;
    ASSERT_NE(childs, 0);
    // A second child gets the same port, which the first one held until it ended.
    EXPECT_TRUE(grantedToAChild(childs)) << "port " << childs << " still held after its program";
}
