#pragma once

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QObject>
#include <QSslConfiguration>
#include <QTimer>

#include <functional>
#include <map>
#include <string>

class QNetworkReply;
class QNetworkRequest;
class QUrl;

// One signed HTTPS exchange with the web API (or a full address), reported exactly once through
// the completion callback: by the reply, or by the 5000 ms watchdog. Before sending, the common
// parameters are put into the caller's map, the map is signed with the application secret and the
// secret is removed again, so it never leaves the machine. Interface thread only.
class HttpRequest : public QObject
{
    Q_OBJECT
public:
    using Params = std::map<std::string, std::string>;
    using Callback =
        std::function<void(bool timedOut, int errorCode, long long seqId, const std::string& body)>;

    HttpRequest(Callback callback, bool logResponse);
    ~HttpRequest() override;

    // POST of the map as a compact JSON object of strings.
    void PostRequest(const std::string& url, long long seqId, Params& params);
    // GET with the map as the query string.
    void GetRequest(const std::string& url, long long seqId, Params& params);
    // POST of raw bytes with the map as the query string.
    void PostFileContent(const std::string& url, const QByteArray& data, long long seqId,
                         Params& params);
    // GET of url as it is: no common parameters, no signature (an address off the API host).
    void GetUnsigned(const std::string& url, long long seqId);

    // The watchdog's period for the requests sent from now on: 5000 ms unless a test shortens it.
    static void setTimeoutMs(int ms);
    static int timeoutMs();

    // MD5 (lower-case hex) of the URL-encoded "key=value&..." text of the whole map.
    static std::string makeSign(const Params& params);
    // key=value pairs in ascending key order, raw, separated by separator.
    static std::string joinParams(const Params& params, const std::string& separator);
    // text with the value of every "sessionId" member replaced by asterisks, for log lines.
    static std::string maskSessionId(const std::string& text);
    // The TLS set-up of every request: TLS 1.2 or later, peer verified against the system's roots
    // plus the optional extra CA file of the settings ("caCertificates").
    static QSslConfiguration sslConfiguration();

public slots:
    void onTimeOut();
    void onReply(QNetworkReply* reply);

private:
    friend class HttpRequestProbe; // the tests read the watchdog through it

    void sign(Params& params) const;
    QNetworkRequest makeNetworkRequest(const QUrl& address) const;
    void sent(QNetworkReply* sentReply);
    void sendGet(const std::string& address);

    QTimer timer;
    QNetworkAccessManager networkManager;
    QNetworkReply* reply = nullptr;
    Callback callback;
    std::string url;
    long long seqId = -1;
    bool logResponse;
    // Set when the callback has run: a late reply after the timeout is dropped.
    bool ended = false;
};
