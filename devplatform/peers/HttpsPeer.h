#pragma once

#include "LocalPki.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMap>
#include <QPair>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QTcpServer>

#include <functional>

namespace vxpeers {

// One HTTP request as the peer received it.
struct RecordedRequest
{
    QByteArray method;
    QString path;     // without the query, e.g. "/site/time"
    QByteArray query; // raw, as sent (no "?")
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;

    // Value of the first header of that name (case-insensitive); empty when absent.
    QByteArray header(const QByteArray& name) const;
    // The query's key=value pairs, percent-decoded ("+" stays as it is).
    QMap<QString, QString> queryItems() const;
};

// Runs the Qt event loop until pred() holds or timeoutMs passes; returns pred().
bool waitUntil(const std::function<bool()>& pred, int timeoutMs);

// An answer of the handler (see HttpsPeer::setHandler).
struct PeerResponse
{
    int status = 200;
    QByteArray body;
    QByteArray contentType = "application/json";
    QList<QPair<QByteArray, QByteArray>> headers; // extra headers, e.g. Location
};

// An HTTPS/1.1 peer on 127.0.0.1 (port chosen by the system unless given). It answers each path
// as scripted: a status and body, a delayed answer, or silence (the connection stays open, nothing
// is ever sent). An unscripted path goes to the handler when one is set; otherwise, or when the
// handler declines, it gets 404 with an empty body. Everything runs on the thread that owns the
// server, through the Qt event loop.
class HttpsPeer : public QTcpServer
{
public:
    enum class Identity
    {
        Localhost,          // issued by the test CA for localhost / 127.0.0.1
        UntrustedLocalhost, // issued for localhost by a CA nobody trusts
        OtherHost,          // issued by the test CA for another host name
        PlainHttp,          // no TLS at all: plain HTTP/1.1 (a host that must get nothing secret)
    };

    explicit HttpsPeer(Identity identity = Identity::Localhost,
                       const LocalPki& pki = LocalPki::shared());
    ~HttpsPeer() override;

    // Listens on 127.0.0.1:port (0: chosen by the system); false when the PKI or the socket
    // failed (see error()).
    bool start(quint16 port = 0);
    QString error() const { return m_error; }
    quint16 port() const { return serverPort(); }
    // "https://localhost:<port>/" ("http://" for PlainHttp)
    QString baseUrl() const;
    const LocalPki& pki() const { return m_pki; }

    // Paths with or without the leading "/".
    // headers: extra response headers (for example Set-Cookie), sent as given.
    void setReply(const QString& path, int status, const QByteArray& body,
                  const QByteArray& contentType = "application/json",
                  const QList<QPair<QByteArray, QByteArray>>& headers = {});
    void setDelayedReply(const QString& path, int delayMs, int status, const QByteArray& body);
    void setSilent(const QString& path);
    // A reply that announces announcedLength bytes, sends body (fewer) and then nothing more:
    // the connection stays open.
    void setStalledReply(const QString& path, qint64 announcedLength, const QByteArray& body);
    // A reply without Content-Length: the body runs until the peer closes the connection.
    void setUnsizedReply(const QString& path, const QByteArray& body);
    // Answers the requests of unscripted paths: true with response filled in, or false for 404.
    using Handler = std::function<bool(const RecordedRequest&, PeerResponse&)>;
    void setHandler(Handler handler) { m_handler = std::move(handler); }
    // Whether requests are kept for requests() (on by default; a long-running peer turns it off).
    void setRecording(bool on) { m_recording = on; }
    // Replies sent so far (a silent path or a pending delayed one does not count).
    int repliesSent() const { return m_repliesSent; }

    QList<RecordedRequest> requests() const { return m_requests; }
    QList<RecordedRequest> requests(const QString& path) const;
    // TLS handshakes that did not complete (for instance the client refused the certificate).
    int handshakeFailures() const { return m_handshakeFailures; }
    bool waitForRequests(int count, int timeoutMs) const;
    void clearRequests() { m_requests.clear(); }

protected:
    void incomingConnection(qintptr handle) override;

private:
    struct Script
    {
        enum Kind
        {
            Reply,
            Silent,
            Stalled,
            Unsized
        } kind = Reply;
        qint64 announcedLength = 0; // Stalled
        int status = 404;
        QByteArray body;
        QByteArray contentType = "application/json";
        QList<QPair<QByteArray, QByteArray>> headers;
        int delayMs = 0;
    };
    class Connection;
    friend class Connection;

    static QString normalise(const QString& path);
    void handle(Connection* conn, const RecordedRequest& req);

    Identity m_identity;
    const LocalPki& m_pki;
    QSslCertificate m_cert;
    QSslKey m_key;
    QString m_error;
    QHash<QString, Script> m_scripts;
    QList<RecordedRequest> m_requests;
    int m_handshakeFailures = 0;
    int m_repliesSent = 0;
    Handler m_handler;
    bool m_recording = true;
};

} // namespace vxpeers
