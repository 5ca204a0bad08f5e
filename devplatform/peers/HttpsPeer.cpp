/*
 * Accepts local TCP connections, speaks TLS on them unless set to plain HTTP, and answers HTTP
 * requests from a table of scripted replies or a handler. Each accepted socket gets a Connection,
 * which gathers bytes, cuts out complete requests and passes them to HttpsPeer::handle(). That
 * method records the request, picks the answer and hands the finished bytes back to the same
 * Connection to send. The setters only change the table, so a new script affects requests handled
 * after it. Everything runs through the event loop of one thread, so waiting has to keep that loop
 * turning, as waitUntil does.
 */
#include "HttpsPeer.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QPointer>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTimer>
#include <QUrl>

namespace vxpeers {

namespace {
// Bounds on what one request may hold, so a broken client cannot make the peer grow without end.
constexpr int kMaxHeaderBytes = 64 * 1024;
// Small enough for an int, which the casts of the body length in onData depend on.
constexpr int kMaxBodyBytes = 64 * 1024 * 1024;

QByteArray reason(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 403:
        return "Forbidden";
    case 400:
        return "Bad Request";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    default:
        return "Status";
    }
}
} // namespace

QByteArray RecordedRequest::header(const QByteArray& name) const
{
    for (const auto& h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    }
    return {};
}

QMap<QString, QString> RecordedRequest::queryItems() const
{
    QMap<QString, QString> items;
    // Splitting an empty array yields one empty piece, which would otherwise become an entry with
    // an empty key.
    if (query.isEmpty())
        return items;
    for (const QByteArray& pair : query.split('&')) {
        // Cut at the first "=", so "a=b=c" gives "a" and "b=c", while a bare "a" gets an empty
        // value. A repeated key keeps its last value.
        const int eq = pair.indexOf('=');
        const QByteArray key = eq < 0 ? pair : pair.left(eq);
        const QByteArray value = eq < 0 ? QByteArray() : pair.mid(eq + 1);
        // Decoding comes after the splitting, so an encoded "&" or "=" stays part of its key or
        // value.
        items.insert(QString::fromUtf8(QByteArray::fromPercentEncoding(key)),
                     QString::fromUtf8(QByteArray::fromPercentEncoding(value)));
    }
    return items;
}

bool waitUntil(const std::function<bool()>& pred, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    // The condition is tested before the deadline, so it is checked at least once even with a
    // timeout of 0.
    while (!pred()) {
        if (deadline.hasExpired())
            return false;
        // Short nested loops of about 5 ms let sockets and timers work between checks. Slots can
        // therefore run during the wait and change the state that pred looks at.
        QEventLoop loop;
        QTimer::singleShot(5, &loop, &QEventLoop::quit);
        loop.exec();
        // Objects released with deleteLater before this wait began belong to the outer loop level.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

// One accepted TLS connection: collects bytes, cuts them into requests, hands each to the server.
class HttpsPeer::Connection : public QObject
{
public:
    // A plain connection starts out with m_encrypted true, so losing it never counts as a failed
    // handshake.
    Connection(HttpsPeer* server, QSslSocket* socket, bool plain)
        : QObject(server), m_server(server), m_socket(socket), m_encrypted(plain)
    {
        // The socket now belongs to this object and is deleted with it, and this object in turn
        // belongs to the server.
        socket->setParent(this);
        connect(socket, &QSslSocket::encrypted, this, [this] { m_encrypted = true; });
        connect(socket, &QSslSocket::readyRead, this, &Connection::onData);
        connect(socket, &QAbstractSocket::disconnected, this, &Connection::onGone);
        connect(socket, &QAbstractSocket::errorOccurred, this, [this] {
            // An error and a disconnect can both arrive for one failed handshake; m_counted makes
            // sure that it is counted once.
            if (!m_encrypted && !m_counted) {
                m_counted = true;
                ++m_server->m_handshakeFailures;
            }
            if (m_socket->state() == QAbstractSocket::UnconnectedState)
                onGone();
        });
    }

    // disconnectFromHost() lets pending bytes go out before it closes, so the reply is not cut
    // short. With close false the connection stays open after the write.
    void send(const QByteArray& bytes, bool close = true)
    {
        if (m_socket->state() != QAbstractSocket::ConnectedState)
            return;
        m_socket->write(bytes);
        if (close)
            m_socket->disconnectFromHost();
    }

private:
    void onGone()
    {
        if (!m_encrypted && !m_counted) {
            m_counted = true;
            ++m_server->m_handshakeFailures;
        }
        deleteLater();
    }

    // A read may bring part of a request or several at once. The loop takes out every complete one
    // and leaves the remainder in m_buffer for the next readyRead.
    void onData()
    {
        m_buffer += m_socket->readAll();
        for (;;) {
            const int end = m_buffer.indexOf("\r\n\r\n");
            if (end < 0) {
                // This limit applies while the blank line that ends the headers has not arrived,
                // and it stops a client that never sends one.
                if (m_buffer.size() > kMaxHeaderBytes)
                    m_socket->abort();
                return;
            }
            const QList<QByteArray> lines = m_buffer.left(end).split('\n');
            RecordedRequest req;
            // Lines are split at "\n", so trimmed() removes the "\r" left at the end. "GET /a?b=1
            // HTTP/1.1" gives method "GET", path "/a" and query "b=1".
            const QList<QByteArray> start = lines.value(0).trimmed().split(' ');
            if (start.size() < 2) {
                m_socket->abort();
                return;
            }
            req.method = start.at(0);
            const QByteArray target = start.at(1);
            const int q = target.indexOf('?');
            req.path = QString::fromUtf8(q < 0 ? target : target.left(q));
            req.query = q < 0 ? QByteArray() : target.mid(q + 1);
            qint64 length = 0;
            for (int i = 1; i < lines.size(); ++i) {
                const QByteArray line = lines.at(i).trimmed();
                const int colon = line.indexOf(':');
                if (colon <= 0)
                    continue;
                const QByteArray name = line.left(colon).trimmed();
                const QByteArray value = line.mid(colon + 1).trimmed();
                req.headers.append({name, value});
                if (name.compare("content-length", Qt::CaseInsensitive) == 0)
                    length = value.toLongLong();
            }
            // Checked before the length is narrowed to int. A Content-Length that is not a number
            // was read as 0, meaning no body.
            if (length < 0 || length > kMaxBodyBytes) {
                m_socket->abort();
                return;
            }
            // The 4 is the blank line "\r\n\r\n". With end at 100 and a length of 20, 124 bytes
            // are needed. Nothing has been removed yet, so the headers are parsed again when more
            // data comes.
            if (m_buffer.size() < end + 4 + length)
                return; // body still on its way
            req.body = m_buffer.mid(end + 4, int(length));
            m_buffer.remove(0, end + 4 + int(length));
            m_server->handle(this, req);
        }
    }

    HttpsPeer* m_server;
    QSslSocket* m_socket;
    bool m_encrypted;
    QByteArray m_buffer;
    bool m_counted = false;
};

// Only a reference to the PKI is kept, so it has to outlive the peer.
HttpsPeer::HttpsPeer(Identity identity, const LocalPki& pki) : m_identity(identity), m_pki(pki) {}

HttpsPeer::~HttpsPeer() = default;

bool HttpsPeer::start(quint16 port)
{
    // Plain HTTP returns before the PKI is looked at, so it works even where the certificates
    // could not be made.
    if (m_identity == Identity::PlainHttp) {
        if (!listen(QHostAddress::LocalHost, port)) {
            m_error = errorString();
            return false;
        }
        return true;
    }
    if (!m_pki.ok()) {
        m_error = QStringLiteral("test PKI: ") + m_pki.error();
        return false;
    }
    CertIdentity id = m_pki.localhost();
    if (m_identity == Identity::UntrustedLocalhost)
        id = m_pki.untrustedLocalhost();
    else if (m_identity == Identity::OtherHost)
        id = m_pki.otherHost();
    QFile certFile(id.certFile);
    QFile keyFile(id.keyFile);
    if (!certFile.open(QIODevice::ReadOnly) || !keyFile.open(QIODevice::ReadOnly)) {
        m_error = QStringLiteral("cannot read the server certificate or key");
        return false;
    }
    m_cert = QSslCertificate(certFile.readAll(), QSsl::Pem);
    // The key is read as an elliptic-curve key in PEM form; one of another kind would load as null
    // and be refused below.
    m_key = QSslKey(keyFile.readAll(), QSsl::Ec, QSsl::Pem);
    if (m_cert.isNull() || m_key.isNull()) {
        m_error = QStringLiteral("server certificate or key did not load");
        return false;
    }
    // Listening comes last, so no client can connect before the certificate and key are in place.
    if (!listen(QHostAddress::LocalHost, port)) {
        m_error = errorString();
        return false;
    }
    return true;
}

QString HttpsPeer::baseUrl() const
{
    const char* scheme = m_identity == Identity::PlainHttp ? "http" : "https";
    // The port is 0 until start() has succeeded, so the address is of use only after that.
    return QStringLiteral("%1://localhost:%2/").arg(QLatin1String(scheme)).arg(port());
}

QString HttpsPeer::normalise(const QString& path)
{
    return path.startsWith('/') ? path : QLatin1Char('/') + path;
}

void HttpsPeer::setReply(const QString& path, int status, const QByteArray& body,
                         const QByteArray& contentType,
                         const QList<QPair<QByteArray, QByteArray>>& headers)
{
    Script s;
    s.status = status;
    s.body = body;
    s.contentType = contentType;
    s.headers = headers;
    // Replaces whatever was scripted for the path before, including its kind and delay.
    m_scripts.insert(normalise(path), s);
}

void HttpsPeer::setDelayedReply(const QString& path, int delayMs, int status,
                                const QByteArray& body)
{
    // setReply goes first because it stores a fresh script, which would wipe out a delay set
    // earlier.
    setReply(path, status, body);
    m_scripts[normalise(path)].delayMs = delayMs;
}

void HttpsPeer::setSilent(const QString& path)
{
    Script s;
    s.kind = Script::Silent;
    m_scripts.insert(normalise(path), s);
}

void HttpsPeer::setStalledReply(const QString& path, qint64 announcedLength, const QByteArray& body)
{
    Script s;
    s.kind = Script::Stalled;
    s.status = 200;
    s.body = body;
    s.contentType = "application/octet-stream";
    s.announcedLength = announcedLength;
    m_scripts.insert(normalise(path), s);
}

void HttpsPeer::setUnsizedReply(const QString& path, const QByteArray& body)
{
    Script s;
    s.kind = Script::Unsized;
    s.status = 200;
    s.body = body;
    s.contentType = "application/octet-stream";
    m_scripts.insert(normalise(path), s);
}

QList<RecordedRequest> HttpsPeer::requests(const QString& path) const
{
    QList<RecordedRequest> out;
    const QString p = normalise(path);
    for (const auto& r : m_requests) {
        if (r.path == p)
            out.append(r);
    }
    return out;
}

bool HttpsPeer::waitForRequests(int count, int timeoutMs) const
{
    // Counts the requests of all paths kept since the last clearRequests(). With recording off the
    // number does not grow, so the wait can only run into its timeout.
    return waitUntil([&] { return m_requests.size() >= count; }, timeoutMs);
}

void HttpsPeer::incomingConnection(qintptr handle)
{
    auto* socket = new QSslSocket;
    if (!socket->setSocketDescriptor(handle)) {
        delete socket;
        return;
    }
    if (m_identity == Identity::PlainHttp) {
        new Connection(this, socket, true);
        return;
    }
    QSslConfiguration conf = socket->sslConfiguration();
    conf.setLocalCertificate(m_cert);
    conf.setPrivateKey(m_key);
    conf.setProtocol(QSsl::TlsV1_2OrLater);
    conf.setPeerVerifyMode(QSslSocket::VerifyNone); // no client certificates
    socket->setSslConfiguration(conf);
    // The Connection is created before the handshake begins, so its slots are in place to notice a
    // failure. It also takes over the socket, which has no owner until then.
    new Connection(this, socket, false);
    socket->startServerEncryption();
}

void HttpsPeer::handle(Connection* conn, const RecordedRequest& req)
{
    // Recorded before the answer is chosen, so requests to silent paths can be seen in requests()
    // too.
    if (m_recording)
        m_requests.append(req);
    const auto scripted = m_scripts.constFind(req.path);
    // Starts as a 404 with an empty body, which is what goes out when no script matches and the
    // handler is missing or declines. A script takes precedence over the handler.
    Script s;
    if (scripted != m_scripts.constEnd()) {
        s = *scripted;
    } else if (m_handler) {
        PeerResponse r;
        if (m_handler(req, r)) {
            s.status = r.status;
            s.body = r.body;
            s.contentType = r.contentType;
            s.headers = r.headers;
        }
    }
    if (s.kind == Script::Silent)
        return;
    QByteArray bytes = "HTTP/1.1 " + QByteArray::number(s.status) + ' ' + reason(s.status) +
                       "\r\nContent-Type: " + s.contentType;
    // A stalled reply announces its own length: with 1000 announced and a body of 10 bytes, the
    // client goes on waiting for 990 more. An unsized reply gets no length at all, so only the
    // close marks its end.
    if (s.kind == Script::Stalled)
        bytes += "\r\nContent-Length: " + QByteArray::number(s.announcedLength);
    else if (s.kind != Script::Unsized)
        bytes += "\r\nContent-Length: " + QByteArray::number(s.body.size());
    for (const auto& h : s.headers)
        bytes += "\r\n" + h.first + ": " + h.second;
    bytes += "\r\nConnection: close\r\n\r\n" + s.body;
    if (s.delayMs <= 0) {
        ++m_repliesSent;
        // The stalled reply is the one kind that must not close here, because a close would end
        // the client's wait.
        conn->send(bytes, s.kind != Script::Stalled);
        return;
    }
    // The client may leave and its Connection be deleted before the timer fires; the guarded
    // pointer is then null, and nothing is sent or counted. Passing this as the timer's context
    // drops the call if the server itself goes first.
    QPointer<Connection> guard(conn);
    QTimer::singleShot(s.delayMs, this, [this, guard, bytes] {
        if (guard) {
            ++m_repliesSent;
            guard->send(bytes);
        }
    });
}

} // namespace vxpeers
