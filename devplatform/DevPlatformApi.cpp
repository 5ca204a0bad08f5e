// The web API: envelope {"code","msg","data"}, every request's signature and clock checked, the
// session checked where an endpoint acts for a signed-in host.
#include "DevPlatform.h"

#include "WireSign.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QSaveFile>

#include <cstdlib>

namespace devplatform {

namespace {
// The codes the client acts on, and a few of the platform's own.
constexpr int kOk = 200;
constexpr int kClockRejected = -12;
constexpr int kNotSignedIn = -17;
// Answered by get-push-stream while the account's live flag is set; the next code is the opposite
// case, a live-time report while the flag is clear.
constexpr int kStillLive = -1133;
constexpr int kNotLive = -1135;
constexpr int kLiveTimeTooLarge = -1139;
constexpr int kNoCohost = -1240;
constexpr int kBadSign = -10;
constexpr int kBadLogin = -1001;
// Shared by several causes, such as no ingest, an unusable upload or a failed save; the message
// tells them apart.
constexpr int kBadRequest = -1;

// A request whose timestamp is further than this from the platform's clock is refused (-12).
constexpr qint64 kClockToleranceSec = 300;
// One live-time report covers at most this many seconds.
constexpr qint64 kMaxLiveTimeSec = 24 * 3600;

// Leaves "data" out altogether when there is none, rather than sending null. The result always
// holds code and msg, so it is never empty, which lets checkSigned use an empty object to mean
// accepted.
QJsonObject envelope(int code, const QString& msg, const QJsonValue& data = QJsonValue())
{
    QJsonObject o{{QStringLiteral("code"), code}, {QStringLiteral("msg"), msg}};
    if (!data.isUndefined() && !data.isNull())
        o.insert(QStringLiteral("data"), data);
    return o;
}

// A missing key and an empty value both come back as empty text. Code that must tell them apart
// asks params.count().
QString str(const std::map<std::string, std::string>& params, const char* key)
{
    const auto it = params.find(key);
    return it == params.end() ? QString() : QString::fromStdString(it->second);
}

// Returns 32 hex digits, which is 128 random bits. Padding matters because number() drops leading
// zeros: 0x1f becomes 000000000000001f, so each draw adds exactly 16 digits and the length is
// fixed.
QString newSessionId()
{
    QString out;
    for (int i = 0; i < 4; ++i)
        out +=
            QString::number(QRandomGenerator::system()->generate64(), 16).rightJustified(16, '0');
    return out.left(32);
}
} // namespace

// Splits by path prefix. An unknown path under /v1/ is not tried as a page: with a valid signature
// handleApi returns false for it, and with a bad one it gets the ordinary signature refusal.
bool DevPlatform::handle(const vxpeers::RecordedRequest& req, vxpeers::PeerResponse& resp)
{
    if (req.path.startsWith(QLatin1String("/site/")) ||
        req.path.startsWith(QLatin1String("/v1/"))) {
        const Params params = paramsOf(req);
        return handleApi(req, params, resp);
    }
    return handlePage(req, resp);
}

DevPlatform::Params DevPlatform::paramsOf(const vxpeers::RecordedRequest& req)
{
    Params out;
    // The prefix test also accepts a type with a charset after it. For JSON the body alone
    // supplies the parameters and the query string is ignored.
    if (req.method == "POST" && req.header("content-type").startsWith("application/json")) {
        // A body that is not a JSON object yields no parameters, so checkSigned then refuses the
        // request.
        const QJsonObject obj = QJsonDocument::fromJson(req.body).object();
        for (auto it = obj.begin(); it != obj.end(); ++it) {
            const QJsonValue v = it.value();
            // Other types are turned into text, true into "true" for example, so that signing and
            // lookups work on strings whichever way the parameters came.
            out[it.key().toStdString()] =
                v.isString() ? v.toString().toStdString() : v.toVariant().toString().toStdString();
        }
        return out;
    }
    // Uploads take this route too: their body is the file itself, so their signed parameters
    // travel in the query string.
    const auto items = req.queryItems();
    for (auto it = items.cbegin(); it != items.cend(); ++it)
        out[it.key().toStdString()] = it.value().toStdString();
    return out;
}

// Returns an empty object when the request is accepted, otherwise the finished refusal. The
// signature comes first, so only a correctly signed request learns that its clock is off.
QJsonObject DevPlatform::checkSigned(const QString& path, const Params& params) const
{
    // sessionId has to be present but may be empty here, which lets a client sign in before it has
    // a session. Endpoints that need one check it through accountOfSession.
    if (str(params, "appKey") != QLatin1String("vx_client") ||
        str(params, "clientType") != QLatin1String("vxc") || params.count("sessionId") == 0 ||
        !signMatches(expectedSign(params, m_appSecret.toStdString()),
                     str(params, "sign").toStdString()))
        return envelope(kBadSign, QStringLiteral("签名错误"));
    // "site/time" is how a client with a wrong clock learns the right one.
    if (path != QLatin1String("/site/time")) {
        bool ok = false;
        const qint64 ts = str(params, "timestamp").toLongLong(&ok);
        // The limit is inclusive and works both ways: 300 seconds early or late passes, 301 does
        // not. Text that is not a number is refused as well.
        if (!ok || std::llabs(ts - QDateTime::currentSecsSinceEpoch()) > kClockToleranceSec)
            return envelope(kClockRejected, QStringLiteral("时间戳无效"));
    }
    return {};
}

// Maps the request's session to an account number, or -1 if there is none.
int DevPlatform::accountOfSession(const Params& params, bool matchIds) const
{
    const auto it = m_sessions.constFind(str(params, "sessionId"));
    if (it == m_sessions.constEnd() || str(params, "sessionId").isEmpty())
        return -1;
    const DemoAccount& a = demoAccounts()[size_t(it->account)];
    // Ids are compared only when the request carries them. A session of host1 sent with userId
    // 10002 is refused, while the same session without a userId is accepted.
    if (matchIds && ((params.count("userId") && str(params, "userId") != a.userId) ||
                     (params.count("programId") && str(params, "programId") != a.programId)))
        return -1;
    return it->account;
}

// Expects a valid account number. Each call adds a session and leaves earlier ones in place, so
// one host can be signed in several times; status() counts them all.
QJsonObject DevPlatform::login(int account)
{
    const DemoAccount& a = demoAccounts()[size_t(account)];
    const QString sessionId = newSessionId();
    m_sessions.insert(sessionId, {account, QDateTime::currentMSecsSinceEpoch()});
    return QJsonObject{
        {QStringLiteral("programId"), a.programId},
        {QStringLiteral("userId"), a.userId},
        {QStringLiteral("nickname"), a.nickname},
        {QStringLiteral("sessionId"), sessionId},
        {QStringLiteral("avatar"),
         apiBaseUrl() + QStringLiteral("static/avatar/") + a.userId + QStringLiteral(".jpg")},
    };
}

QJsonObject DevPlatform::pkInfo(const Params& params) const
{
    const int account = accountOfSession(params, true);
    if (account < 0)
        return envelope(kNotSignedIn, QStringLiteral("用户未登录"));
    // Both hosts of a pair find the same entry, so the roles do not depend on who asks. With
    // launch 0 and pk 1, either host sees user 10001 as launchUserInfo and 10002 as pkUserInfo.
    const int index = cohostOf(account);
    if (index < 0)
        return envelope(kNoCohost, QStringLiteral("没有进行中的连麦"));
    const Cohost& c = m_cohosts[size_t(index)];
    auto user = [](int i) {
        const DemoAccount& a = demoAccounts()[size_t(i)];
        return QJsonObject{{QStringLiteral("userId"), a.userId},
                           {QStringLiteral("programId"), a.programId},
                           {QStringLiteral("nickname"), a.nickname}};
    };
    return envelope(kOk, QString(),
                    QJsonObject{{QStringLiteral("launchUserInfo"), user(c.launch)},
                                {QStringLiteral("pkUserInfo"), user(c.pk)}});
}

QJsonObject DevPlatform::upload(const vxpeers::RecordedRequest& req, const Params& params)
{
    const int account = accountOfSession(params, true);
    if (account < 0)
        return envelope(kNotSignedIn, QStringLiteral("用户未登录"));
    if (str(params, "fileType") != QLatin1String("zip") || req.body.isEmpty())
        return envelope(kBadRequest, QStringLiteral("文件无效"));
    // The name is the platform's own: nothing the client sent steers the path.
    const QString name = QStringLiteral("%1-%2-%3.zip")
                             .arg(demoAccounts()[size_t(account)].userId,
                                  QDateTime::currentDateTime().toString("yyyyMMdd-HHmmss"))
                             .arg(++m_uploadSeq);
    QSaveFile out(QDir(uploadFolder()).filePath(name));
    // A short write or failed commit discards the temporary file, so the folder only receives
    // complete uploads under their final names.
    if (!out.open(QIODevice::WriteOnly) || out.write(req.body) != req.body.size() || !out.commit())
        return envelope(kBadRequest, QStringLiteral("保存失败"));
    return envelope(kOk, QString(), QJsonObject{{QStringLiteral("file"), name}});
}

// Builds one reply object along the chain of paths and sends it at the end. Refusals also go out
// with HTTP status 200; the client reads the outcome from "code". False is returned only for a
// path the chain does not know, before resp is touched.
bool DevPlatform::handleApi(const vxpeers::RecordedRequest& req, const Params& params,
                            vxpeers::PeerResponse& resp)
{
    const QString path = req.path;
    QJsonObject reply = checkSigned(path, params);
    // On failure this also puts the refusal into reply, so a caller only has to skip its own work.
    const auto signedIn = [&](int* account) {
        *account = accountOfSession(params, true);
        if (*account < 0)
            reply = envelope(kNotSignedIn, QStringLiteral("用户未登录"));
        return *account >= 0;
    };
    int account = -1;
    if (!reply.isEmpty()) {
        // refused above
    } else if (path == QLatin1String("/site/time")) {
        // In seconds, the same unit checkSigned expects in timestamp, so a client can correct its
        // clock from it.
        reply = envelope(kOk, QString(),
                         QJsonObject{{QStringLiteral("time"), QDateTime::currentSecsSinceEpoch()}});
    } else if (path == QLatin1String("/v1/user/anchor-login")) {
        const QString identity = str(params, "identity");
        const QString password = str(params, "password");
        // Starts as the refusal and is replaced on a match, so an unknown identity and a wrong
        // password look the same to the client.
        reply = envelope(kBadLogin, QStringLiteral("用户名或密码错误"));
        const auto& accounts = demoAccounts();
        for (int i = 0; i < int(accounts.size()); ++i) {
            const QByteArray md5 = QCryptographicHash::hash(accounts[size_t(i)].password.toUtf8(),
                                                            QCryptographicHash::Md5)
                                       .toHex();
            // The client sends the MD5 of the password as lowercase hex, not the password itself;
            // uppercase digits would not match. login() runs only on a match, so a failed attempt
            // creates no session.
            if (accounts[size_t(i)].identity == identity && password.toLatin1() == md5)
                reply = envelope(kOk, QString(), login(i));
        }
    } else if (path == QLatin1String("/v1/common/get-url")) {
        // This endpoint and the two after it need a valid signature but no session, so they also
        // work before sign-in.
        const QString base = apiBaseUrl();
        reply = envelope(
            kOk, QString(),
            QJsonObject{
                {QStringLiteral("qqLoginUrl"), base + "auth/auto?type=qq&from=pcClient"},
                {QStringLiteral("wechatLoginUrl"), base + "auth/auto?type=weixin&from=pcClient"},
                {QStringLiteral("enterRoomUrl"), base + "auth/enter-room"}});
    } else if (path == QLatin1String("/v1/common/public-key")) {
        reply =
            envelope(kOk, QString(),
                     QJsonObject{{QStringLiteral("pubKey"), QString::fromLatin1(m_roomPubKey)}});
    } else if (path == QLatin1String("/v1/version/client")) {
        // Echoes the client's own version as the newest one along with NO, so no update is offered
        // to any client.
        reply = envelope(kOk, QString(),
                         QJsonObject{{QStringLiteral("updateType"), QStringLiteral("NO")},
                                     {QStringLiteral("md5Value"), QString()},
                                     {QStringLiteral("pkgUrl"), QString()},
                                     {QStringLiteral("newVersion"), str(params, "clientVersion")}});
    } else if (path == QLatin1String("/v1/room/check-enter-room")) {
        // The port is the one the room server reports, which matters when the option was 0 and a
        // port was chosen at start.
        if (signedIn(&account))
            reply = envelope(
                kOk, QString(),
                QJsonObject{{QStringLiteral("roomServerList"),
                             QJsonArray{QJsonObject{
                                 {QStringLiteral("dataPort"), int(roomPort())},
                                 {QStringLiteral("serverDomain"), QStringLiteral("127.0.0.1")}}}}});
    } else if (path == QLatin1String("/v1/program/get-push-stream")) {
        // The empty branch is deliberate: signedIn has already stored the refusal. The live check
        // follows, so a host that is live gets that answer even when there is no ingest.
        if (!signedIn(&account)) {
        } else if (m_live.value(account)) {
            reply = envelope(kStillLive, QStringLiteral("节目正在直播中"));
        } else if (!m_ingest) {
            reply = envelope(kBadRequest, QStringLiteral("没有推流服务"));
        } else {
            // The programId doubles as the stream key, so host1 pushes to the ingest address
            // followed by /20001.
            const QString key = demoAccounts()[size_t(account)].programId;
            reply = envelope(kOk, QString(),
                             QJsonObject{{QStringLiteral("source"), ingestAppUrl() + "/" + key}});
        }
    } else if (path == QLatin1String("/v1/program/start-live")) {
        if (signedIn(&account)) {
            // Simply sets the flag, so a repeated start-live succeeds again. From here until
            // stop-live, get-push-stream refuses this account and save-live-time accepts it.
            m_live[account] = true;
            reply = envelope(kOk, QString());
        }
    } else if (path == QLatin1String("/v1/program/stop-live")) {
        if (signedIn(&account)) {
            // Storing false reads the same as having no entry, because lookups use value(), which
            // gives false for an unknown account.
            m_live[account] = false;
            reply = envelope(kOk, QString());
        }
    } else if (path == QLatin1String("/v1/program/save-live-time")) {
        if (!signedIn(&account)) {
        } else if (!m_live.value(account)) {
            // Checked before the duration, so a host that is not live gets this code whatever time
            // it reports. The report is only checked, not stored; 86400 seconds still passes and
            // 86401 does not.
            reply = envelope(kNotLive, QStringLiteral("节目未开播"));
        } else if (str(params, "validTime").toLongLong() > kMaxLiveTimeSec) {
            reply = envelope(kLiveTimeTooLarge, QStringLiteral("直播时长过大"));
        } else {
            reply = envelope(kOk, QString());
        }
    } else if (path == QLatin1String("/v1/pk/pk-info")) {
        // pkInfo and upload check the session themselves, so signedIn is not called for them.
        reply = pkInfo(params);
    } else if (path == QLatin1String("/v1/upload/live-log")) {
        reply = upload(req, params);
    } else {
        return false; // 404
    }
    resp.status = 200;
    resp.contentType = "application/json";
    // Compact output keeps the JSON on one line without extra spaces.
    resp.body = QJsonDocument(reply).toJson(QJsonDocument::Compact);
    return true;
}

} // namespace devplatform
