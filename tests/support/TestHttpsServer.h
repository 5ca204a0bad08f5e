#pragma once

#include "TestPki.h"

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

namespace vxtest {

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

// A scripted HTTPS/1.1 peer on 127.0.0.1 (port chosen by the system). It answers each path as
// scripted: a status and body, a delayed answer, or silence (the connection stays open, nothing is
// ever sent). Unscripted paths get 404 with an empty body. Everything runs on the thread that
// owns the server, through the Qt event loop.
class TestHttpsServer : public QTcpServer
{
public:
    enum class Identity
    {
        Localhost,          // issued by the test CA for localhost / 127.0.0.1
        UntrustedLocalhost, // issued for localhost by a CA nobody trusts
        OtherHost,          // issued by the test CA for another host name
    };

    explicit TestHttpsServer(Identity identity = Identity::Localhost,
                             const TestPki& pki = TestPki::shared());
    ~TestHttpsServer() override;

    // Listens on 127.0.0.1:0; false when the PKI or the socket failed (see error()).
    bool start();
    QString error() const { return m_error; }
    quint16 port() const { return serverPort(); }
    // "https://localhost:<port>/"
    QString baseUrl() const;
    const TestPki& pki() const { return m_pki; }

    // Paths with or without the leading "/".
    // headers: extra response headers (for example Set-Cookie), sent as given.
    void setReply(const QString& path, int status, const QByteArray& body,
                  const QByteArray& contentType = "application/json",
                  const QList<QPair<QByteArray, QByteArray>>& headers = {});
    void setDelayedReply(const QString& path, int delayMs, int status, const QByteArray& body);
    void setSilent(const QString& path);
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
            Silent
        } kind = Reply;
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
    const TestPki& m_pki;
    QSslCertificate m_cert;
    QSslKey m_key;
    QString m_error;
    QHash<QString, Script> m_scripts;
    QList<RecordedRequest> m_requests;
    int m_handshakeFailures = 0;
    int m_repliesSent = 0;
};

} // namespace vxtest
