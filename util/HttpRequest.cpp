/*
 * Sends one HTTP request per object and reports how it went through a callback. The send functions
 * sign the parameters where wanted, build the request with the TLS settings, hand it to the
 * network manager and finish in sent(), which starts the timer and listens for the reply. Then
 * onReply and onTimeOut race: the first sets ended and calls back, the other finds ended set and
 * does nothing. Nothing here resets ended, so an object is good for one request.
 */
#include "HttpRequest.h"

#include "ApiConstants.h"
#include "AppConfig.h"
#include "AppSettings.h"
#include "BleLog.h"
#include "Md5.h"
#include "ServerClock.h"
#include "StringUtil.h"
#include "UserInfo.h"

#include <QFile>
#include <QList>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QUrl>

#include <json/json.h>

#include <atomic>
#include <exception>

namespace {

constexpr int kDefaultTimeoutMs = 5000;
// Shared by all requests and read when one is sent, so a change leaves running timers alone.
std::atomic<int> gTimeoutMs{kDefaultTimeoutMs};

// The optional extra CA file of the settings ("caCertificates"), read again only when the setting
// names another file. The system's roots stay trusted beside it.
QList<QSslCertificate> extraCaCertificates()
{
    static QString loadedPath;
    static QList<QSslCertificate> certificates;
    const QString path = AppSettings::value(QStringLiteral("caCertificates"));
    if (path != loadedPath) {
        // Stored before the file is read: an unreadable file is tried and warned about once, not
        // at every request.
        loadedPath = path;
        certificates.clear();
        if (!path.isEmpty()) {
            QFile file(path);
            if (file.open(QIODevice::ReadOnly))
                certificates = QSslCertificate::fromData(file.readAll(), QSsl::Pem);
            if (certificates.isEmpty())
                LOG_WARN("caCertificates=%s holds no readable certificate",
                         path.toUtf8().constData());
        }
    }
    return certificates;
}

// Addresses are logged without their query: it carries the session id.
std::string withoutQuery(const std::string& address)
{
    return address.substr(0, address.find('?'));
}

} // namespace

HttpRequest::HttpRequest(Callback callback, bool logResponse)
    : callback(std::move(callback)), logResponse(logResponse)
{
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    connect(&timer, &QTimer::timeout, this, &HttpRequest::onTimeOut);
}

HttpRequest::~HttpRequest()
{
    // The network manager goes down with this object and aborts what is still running: nothing
    // it signals on the way may reach the half-destroyed request.
    ended = true;
    timer.stop();
    disconnect(&networkManager, nullptr, this, nullptr);
}

// Writes key=value pairs in the map's order, with no escaping: a=1 and b=2 joined by & give
// a=1&b=2, an empty map gives an empty text.
std::string HttpRequest::joinParams(const Params& params, const std::string& separator)
{
    std::string joined;
    for (auto it = params.begin(); it != params.end(); ++it) {
        if (it != params.begin())
            joined += separator;
        joined += it->first;
        joined += '=';
        joined += it->second;
    }
    return joined;
}

// Hashes the joined text after encoding it as a whole, so the = and & between the pairs pass
// through the encoder too.
std::string HttpRequest::makeSign(const Params& params)
{
    return md5Hex(StringUtil::urlEncode(joinParams(params, "&")), 0);
}

// Adds the common keys to the caller's own map. The map must not hold a sign from an earlier call,
// since it would be hashed along with the rest.
void HttpRequest::sign(Params& params) const
{
    params["appKey"] = ApiConstants::APP_KEY;
    params["appSecret"] = ApiConstants::APP_SECRET();
    params["timestamp"] = std::to_string(getServerTimestamp());
    params["sessionId"] = UserInfo::getInstance()->sessionId;
    params["clientType"] = ApiConstants::CLIENT_TYPE;
    params["clientVersion"] = AppConfig::getInstance()->clientVersion;
    // The right side is worked out before the new key is inserted, and after the secret has gone
    // in: the hash covers the secret but not itself.
    params["sign"] = makeSign(params);
    params.erase("appSecret");
}

// Covers each sessionId value it recognises with as many stars as it had characters:
// {"sessionId":"ab1"} becomes {"sessionId":"***"}. The length stays the same, so positions found
// before a replacement hold after it.
std::string HttpRequest::maskSessionId(const std::string& text)
{
    // Works on the text, not on parsed JSON: a logged body may be cut short or not JSON at all.
    // The key may also stand inside a JSON string, with escaped quotes (\"sessionId\":\"...\").
    static const std::string key = "sessionId";
    std::string out = text;
    size_t pos = 0;
    while ((pos = out.find(key, pos)) != std::string::npos) {
        size_t i = pos + key.size();
        // Moved past the key before the tests below, so that each continue goes on to the next
        // match instead of finding this one again.
        pos = i;
        if (pos - key.size() == 0 || out[pos - key.size() - 1] != '"')
            continue;
        bool escaped = false;
        if (i < out.size() && out[i] == '\\') {
            escaped = true;
            ++i;
        }
        if (i >= out.size() || out[i] != '"')
            continue;
        ++i;
        while (i < out.size() &&
               (out[i] == ' ' || out[i] == '\t' || out[i] == '\r' || out[i] == '\n'))
            ++i;
        // Without a colon the word was a value and not a key.
        if (i >= out.size() || out[i] != ':')
            continue;
        ++i;
        while (i < out.size() &&
               (out[i] == ' ' || out[i] == '\t' || out[i] == '\r' || out[i] == '\n'))
            ++i;
        if (escaped && out.compare(i, 2, "\\\"") == 0) {
            // Value inside an outer string: runs to the next escaped quote.
            i += 2;
            const size_t end = out.find("\\\"", i);
            // In a text cut short the value has no end, so it is covered to the last character.
            const size_t stop = end == std::string::npos ? out.size() : end;
            out.replace(i, stop - i, stop - i, '*');
            pos = stop;
        } else if (i < out.size() && out[i] == '"') {
            ++i;
            size_t stop = i;
            while (stop < out.size() && out[stop] != '"') {
                // A backslash takes the next character with it, so an escaped quote does not end
                // the value. This may step one past the end of a cut text, which the min below
                // brings back.
                stop += out[stop] == '\\' ? 2 : 1;
            }
            stop = std::min(stop, out.size());
            out.replace(i, stop - i, stop - i, '*');
            pos = stop;
        } else {
            // A number or literal: up to the next delimiter.
            size_t stop = i;
            while (stop < out.size() && out[stop] != ',' && out[stop] != '}' && out[stop] != ']' &&
                   out[stop] != ' ' && out[stop] != '\r' && out[stop] != '\n' &&
                   out[stop] != '\\' && out[stop] != '"')
                ++stop;
            out.replace(i, stop - i, stop - i, '*');
            pos = stop;
        }
    }
    return out;
}

QSslConfiguration HttpRequest::sslConfiguration()
{
    // TLS 1.2 or later; the chain must lead to a trusted root (the system's, or the extra CA of the
    // settings) and the certificate must name the requested host. Verification is never off.
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setProtocol(QSsl::TlsV1_2OrLater);
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    const QList<QSslCertificate> extra = extraCaCertificates();
    if (!extra.isEmpty())
        tls.addCaCertificates(extra);
    return tls;
}

QNetworkRequest HttpRequest::makeNetworkRequest(const QUrl& address) const
{
    QNetworkRequest request(address);
    request.setSslConfiguration(sslConfiguration());
    return request;
}

// Last step of each send. The reply's finished signal comes from the event loop later on, so
// connecting after the request was started loses nothing; the unique connection keeps onReply from
// being called twice for one reply.
void HttpRequest::sent(QNetworkReply* sentReply)
{
    reply = sentReply;
    timer.start(gTimeoutMs.load());
    connect(&networkManager, &QNetworkAccessManager::finished, this, &HttpRequest::onReply,
            Qt::UniqueConnection);
}

void HttpRequest::PostRequest(const std::string& url, long long seqId, Params& params)
{
    try {
        this->url = url;
        this->seqId = seqId;
        sign(params);
        Json::Value root(Json::objectValue);
        for (const auto& [key, value] : params)
            root[key] = value;
        Json::FastWriter writer;
        const QByteArray body = QByteArray::fromStdString(writer.write(root));

        QNetworkRequest request =
            makeNetworkRequest(QUrl(QString::fromStdString(url), QUrl::TolerantMode));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
        request.setHeader(QNetworkRequest::ContentLengthHeader, body.size());
        QNetworkReply* r = networkManager.post(request, body);
        LOG_INFO("url=%s,seqId=%lld start post request", withoutQuery(url).c_str(), seqId);
        sent(r);
    } catch (const std::exception& e) {
        LOG_ERROR("url=%s,seqId=%lld post exception,exception=%s", withoutQuery(url).c_str(), seqId,
                  e.what());
    }
}

void HttpRequest::setTimeoutMs(int ms)
{
    gTimeoutMs = ms > 0 ? ms : kDefaultTimeoutMs;
}

int HttpRequest::timeoutMs()
{
    return gTimeoutMs.load();
}

// Logs the member url, so the caller has to set url and seqId first.
void HttpRequest::sendGet(const std::string& address)
{
    QNetworkRequest request =
        makeNetworkRequest(QUrl(QString::fromStdString(address), QUrl::TolerantMode));
    QNetworkReply* r = networkManager.get(request);
    LOG_INFO("url=%s,seqId=%lld start get request", withoutQuery(url).c_str(), seqId);
    sent(r);
}

void HttpRequest::GetRequest(const std::string& url, long long seqId, Params& params)
{
    try {
        this->url = url;
        this->seqId = seqId;
        sign(params);
        sendGet(url + "?" + joinParams(params, "&"));
    } catch (const std::exception& e) {
        LOG_ERROR("url=%s,seqId=%lld get request exception,exception=%s", withoutQuery(url).c_str(),
                  seqId, e.what());
    }
}

// Leaves out the common parameters: the address goes out as given, with no session id or signature
// added.
void HttpRequest::GetUnsigned(const std::string& url, long long seqId)
{
    try {
        this->url = url;
        this->seqId = seqId;
        sendGet(url);
    } catch (const std::exception& e) {
        LOG_ERROR("url=%s,seqId=%lld get request exception,exception=%s", withoutQuery(url).c_str(),
                  seqId, e.what());
    }
}

// The body is the raw data, so the parameters go into the query. The signature covers the
// parameters and not the data.
void HttpRequest::PostFileContent(const std::string& url, const QByteArray& data, long long seqId,
                                  Params& params)
{
    try {
        this->seqId = seqId;
        sign(params);
        this->url = url + "?" + joinParams(params, "&");
        QNetworkRequest request =
            makeNetworkRequest(QUrl(QString::fromStdString(this->url), QUrl::TolerantMode));
        request.setHeader(QNetworkRequest::ContentLengthHeader, data.size());
        request.setHeader(QNetworkRequest::ContentTypeHeader,
                          QByteArray("application/octet-stream"));
        QNetworkReply* r = networkManager.post(request, data);
        LOG_INFO("url=%s,seqId=%lld start post request", withoutQuery(url).c_str(), seqId);
        sent(r);
    } catch (const std::exception& e) {
        LOG_ERROR("url=%s,seqId=%lld post exception,exception=%s", withoutQuery(url).c_str(), seqId,
                  e.what());
    }
}

void HttpRequest::onReply(QNetworkReply* finishedReply)
{
    if (ended)
        return;
    ended = true;
    if (timer.isActive())
        timer.stop();
    const std::string body = finishedReply->readAll().toStdString();
    // 0 means no error. An HTTP status such as 404 or 500 counts as an error too, and its body is
    // still read and passed on.
    const int errorCode = int(finishedReply->error());
    std::string errorText;
    if (errorCode != 0)
        errorText = finishedReply->errorString().toStdString();
    if (logResponse) {
        LOG_INFO("url=%s,seqId=%s, repsonse=%s,errorCode=%d, errString=%s",
                 withoutQuery(url).c_str(), std::to_string(seqId).c_str(),
                 maskSessionId(body).c_str(), errorCode, errorText.c_str());
    }
    // The callback may release this object: nothing below may touch a member.
    if (callback) {
        // A local copy, because the member would be destroyed while it runs if the callback
        // releases the object.
        const Callback cb = callback;
        cb(false, errorCode, seqId, body);
    }
}

void HttpRequest::onTimeOut()
{
    if (ended)
        return;
    ended = true;
    LOG_ERROR("url=%s,seqId=%lld timeout", withoutQuery(url).c_str(), seqId);
    // Deleting a running reply also ends its transfer; deleteLater puts that off until the event
    // loop is back in control.
    if (reply && reply->isRunning())
        reply->deleteLater();
    if (callback) {
        const Callback cb = callback;
        cb(true, 0, seqId, std::string());
    }
}
