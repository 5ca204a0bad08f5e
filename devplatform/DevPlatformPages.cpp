// The web pages: QQ/WeChat sign-in ending on the completion page, the room page, avatars.
#include "DevPlatform.h"

#include <QBuffer>
#include <QDateTime>
#include <QImage>
#include <QJsonDocument>
#include <QPainter>
#include <QProcess>
#include <QRandomGenerator>
#include <QUrlQuery>

namespace devplatform {

namespace {
constexpr qint64 kTicketLifeMs = 10 * 60 * 1000;
// Upper bound on the tickets outstanding at one time; webLoginPage stops issuing once it is
// reached.
constexpr int kMaxTickets = 256;

QByteArray htmlEscape(const QString& text)
{
    return text.toHtmlEscaped().toUtf8();
}

// Only the title is escaped here. body and head go in as markup, so callers must pass any text
// inside them through htmlEscape first.
QByteArray page(const QString& title, const QByteArray& body, const QByteArray& head = {})
{
    return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>" + htmlEscape(title) +
           "</title>" + head +
           "<style>body{background:#1f2430;color:#d8dce6;font-family:sans-serif;margin:0;"
           "padding:40px 60px}h1{font-size:22px;color:#fff}a.btn{display:inline-block;"
           "margin:8px 12px 8px 0;padding:10px 22px;border-radius:4px;background:#2f80ed;"
           "color:#fff;text-decoration:none}a.btn:hover{background:#4a93f0}p.note{color:#8a93a6;"
           "font-size:13px}</style></head><body><h1>" +
           htmlEscape(title) + "</h1>" + body + "</body></html>";
}

// Marked no-store so that a browser asks again instead of showing a kept copy; a sign-in page, for
// one, carries tickets that work a single time.
void html(vxpeers::PeerResponse& resp, const QByteArray& body, int status = 200)
{
    resp.status = status;
    resp.contentType = "text/html; charset=utf-8";
    resp.body = body;
    resp.headers.append(qMakePair(QByteArray("Cache-Control"), QByteArray("no-store")));
}

QString loginTypeName(const QString& type)
{
    return type == QLatin1String("qq") ? QStringLiteral("QQ") : QStringLiteral("微信");
}
} // namespace

// Returns true once resp is filled in. False means that no page here matches, which covers every
// method but GET and an avatar of an unknown user.
bool DevPlatform::handlePage(const vxpeers::RecordedRequest& req, vxpeers::PeerResponse& resp)
{
    const QUrlQuery query(QString::fromUtf8(req.query));
    if (req.method != "GET")
        return false;
    if (req.path == QLatin1String("/auth/auto")) {
        // Any value other than "qq" becomes "weixin", so the redirect below can only lead to one
        // of the two sign-in paths and never repeats text from the query.
        const QString type = query.queryItemValue("type") == QLatin1String("qq") ? "qq" : "weixin";
        const QString ticket = query.queryItemValue("ticket");
        if (ticket.isEmpty()) {
            // The sign-in starts here and goes on at the (stand-in) QQ or WeChat page.
            resp.status = 302;
            resp.contentType = "text/plain";
            // The path is appended without a slash of its own, so apiBaseUrl() has to end with
            // one.
            resp.headers.append(
                qMakePair(QByteArray("Location"), (apiBaseUrl() + "login/" + type).toUtf8()));
            return true;
        }
        // The completion page: its text is the JSON object the client reads back.
        const Ticket t = m_tickets.take(ticket);
        // take() removes the ticket as it reads it, so reloading the completion page reports an
        // expired sign-in. For an unknown ticket it returns a default-constructed Ticket, which is
        // what the account < 0 test looks for.
        QJsonObject result;
        if (t.account < 0 || t.expiresMs < QDateTime::currentMSecsSinceEpoch())
            result = QJsonObject{{QStringLiteral("code"), -1002},
                                 {QStringLiteral("msg"), QStringLiteral("登录已失效,请重新登录")}};
        else
            result = QJsonObject{{QStringLiteral("code"), 200},
                                 {QStringLiteral("msg"), QStringLiteral("登录成功")},
                                 {QStringLiteral("data"), login(t.account)}};
        // A failed sign-in is also sent with HTTP status 200; the client tells the two apart by
        // "code" in the JSON, 200 or -1002.
        resp.status = 200;
        resp.contentType = "text/plain; charset=utf-8";
        resp.body = QJsonDocument(result).toJson(QJsonDocument::Compact);
        resp.headers.append(qMakePair(QByteArray("Cache-Control"), QByteArray("no-store")));
        return true;
    }
    if (req.path == QLatin1String("/login/qq") || req.path == QLatin1String("/login/weixin")) {
        html(resp, webLoginPage(req.path.mid(int(qstrlen("/login/")))));
        return true;
    }
    if (req.path == QLatin1String("/auth/enter-room")) {
        html(resp, enterRoomPage(query.queryItemValue("token")));
        return true;
    }
    if (req.path.startsWith(QLatin1String("/static/avatar/")) &&
        req.path.endsWith(QLatin1String(".jpg"))) {
        // 15 is the length of "/static/avatar/" and 4 that of ".jpg". For
        // "/static/avatar/123.jpg", 22 characters long, this takes 22 - 15 - 4 = 3 characters from
        // position 15, giving "123".
        const QString userId = req.path.mid(15, req.path.size() - 15 - 4);
        for (const DemoAccount& a : demoAccounts()) {
            if (a.userId == userId) {
                resp.status = 200;
                resp.contentType = "image/jpeg";
                resp.body = avatarJpeg(userId);
                return true;
            }
        }
        return false;
    }
    if (req.path == QLatin1String("/") || req.path == QLatin1String("/speedtest")) {
        html(resp, page(QStringLiteral("VX 本地开发平台"),
                        "<p>This is the local development platform of VXLive. Its web API, "
                        "sign-in pages, room-message server and RTMP ingest run on 127.0.0.1 "
                        "only.</p>"));
        return true;
    }
    return false;
}

QByteArray DevPlatform::webLoginPage(const QString& type)
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // Expired tickets are swept before new ones are issued, so abandoned sign-ins give their
    // places back. erase() returns the next iterator, hence no increment in the loop header.
    for (auto it = m_tickets.begin(); it != m_tickets.end();)
        it = it->expiresMs < now ? m_tickets.erase(it) : std::next(it);
    QByteArray buttons;
    QByteArray head;
    const auto& accounts = demoAccounts();
    // Each page view issues one fresh ticket per account. When the limit is reached partway, the
    // remaining accounts simply get no button until older tickets are used or expire.
    for (int i = 0; i < int(accounts.size()) && m_tickets.size() < kMaxTickets; ++i) {
        // Two 64-bit values from the system generator, in hex, make up to 32 digits. They are not
        // padded, so the length can vary.
        const QString ticket = QString::number(QRandomGenerator::system()->generate64(), 16) +
                               QString::number(QRandomGenerator::system()->generate64(), 16);
        m_tickets.insert(ticket, {i, now + kTicketLifeMs});
        const QByteArray target = "/auth/auto?type=" + type.toUtf8() + "&ticket=" + ticket.toUtf8();
        buttons +=
            "<a class=\"btn\" href=\"" + target + "\">" +
            htmlEscape(accounts[size_t(i)].nickname + " (" + accounts[size_t(i)].identity + ")") +
            "</a>";
        // With an automatic sign-in configured, the page follows that host's own link after one
        // second, using the same ticket as the button. Only the identity is compared here, not the
        // user id as in findAccount.
        if (!m_options.autoWebLogin.isEmpty() &&
            m_options.autoWebLogin == accounts[size_t(i)].identity)
            head = "<meta http-equiv=\"refresh\" content=\"1;url=" + target + "\">";
    }
    return page(loginTypeName(type) + QStringLiteral("授权登录 · 本地开发平台"),
                "<p>选择一个演示主播授权登录:</p><p>" + buttons +
                    "</p><p class=\"note\">Stand-in for the " + htmlEscape(loginTypeName(type)) +
                    " sign-in page of the local development platform.</p>",
                head);
}

// The token is base64url text around an RSA-encrypted JSON object naming a session and a user. An
// openssl process decrypts it with the room key, and the calling thread waits for that process.
QByteArray DevPlatform::enterRoomPage(const QString& token) const
{
    const QByteArray cipher =
        QByteArray::fromBase64(token.toLatin1(), QByteArray::Base64UrlEncoding);
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
                  {QStringLiteral("pkeyutl"), QStringLiteral("-decrypt"), QStringLiteral("-inkey"),
                   m_roomKeyFile, QStringLiteral("-pkeyopt"),
                   QStringLiteral("rsa_padding_mode:pkcs1")});
    QJsonObject claims;
    if (!cipher.isEmpty() && openssl.waitForStarted(5000)) {
        openssl.write(cipher);
        // Closing the input tells openssl that the ciphertext is complete; without the end of
        // input it would go on reading and not answer.
        openssl.closeWriteChannel();
        // On a failed decryption or output that is not a JSON object, claims stays empty and the
        // session check below turns the token down.
        if (openssl.waitForFinished(10000) && openssl.exitCode() == 0)
            claims = QJsonDocument::fromJson(openssl.readAllStandardOutput()).object();
    } else {
        // Also reached for an empty token, since the process was started before that was checked.
        // It is ended here so that it does not wait for input that will never come.
        openssl.kill();
        openssl.waitForFinished(2000);
    }
    const auto session = m_sessions.constFind(claims.value("sessionId").toString());
    // The end test has to come first, because the second half dereferences the iterator. A session
    // alone is not enough: the user named in the token must be the one the session belongs to.
    if (session == m_sessions.constEnd() ||
        demoAccounts()[size_t(session->account)].userId != claims.value("userId").toString())
        return page(QStringLiteral("房间"), "<p>令牌无效,请重新登录。</p>");
    const DemoAccount& a = demoAccounts()[size_t(session->account)];
    return page(QStringLiteral("房间 ") + a.programId,
                "<p>" + htmlEscape(a.nickname) + " 的直播间 (节目 " + htmlEscape(a.programId) +
                    ")</p><p class=\"note\">Room page of the local development platform.</p>");
}

QByteArray DevPlatform::avatarJpeg(const QString& userId)
{
    // A JPEG, as the main window reads avatars.
    QImage image(96, 96, QImage::Format_RGB32);
    image.fill(QColor(0x1f, 0x24, 0x30));
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    // The remainder keeps the hue within 0 to 359, the range fromHsv accepts. It depends on the
    // user id alone, so repeated requests draw the same colour.
    const int hue = int(qHash(userId) % 360);
    painter.setBrush(QColor::fromHsv(hue, 140, 210));
    painter.setPen(Qt::NoPen);
    painter.drawEllipse(0, 0, 96, 96);
    painter.setBrush(QColor(255, 255, 255, 200));
    painter.drawEllipse(30, 16, 36, 36);
    // This ellipse reaches down to 58 + 56 = 114, past the 96-pixel edge, so only its upper part
    // shows, as shoulders under the head.
    painter.drawEllipse(14, 58, 68, 56);
    // Ends the painting before the image is encoded; the painter's destructor would run only on
    // return, after the save.
    painter.end();
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPG", 90);
    return jpeg;
}

} // namespace devplatform
