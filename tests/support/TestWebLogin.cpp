/*
 * Supplies the two sides of a web sign-in test: scripted pages on the HTTPS server and a small
 * plain HTTP server that stands for a foreign host. The HTTP peer runs on Qt's event loop, so the
 * thread that owns it must keep processing events for requests to be answered.
 */
#include "TestWebLogin.h"

#include "TestHttpsServer.h"

#include <QTcpSocket>

#include <unistd.h>

namespace vxtest {
namespace weblogin {

// Carries no scheme, unlike loginUrl.
QString marker(const TestHttpsServer& server)
{
    return QStringLiteral("localhost:%1/auth/auto").arg(server.port());
}

QString loginUrl(const TestHttpsServer& server)
{
    return server.baseUrl() + QStringLiteral("login");
}

void script(TestHttpsServer& server, const QString& pageText)
{
    server.setReply(QStringLiteral("login"), 200,
                    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>login</title>"
                    "</head><body><p>sign in</p>"
                    "<script>window.open('/auth/auto?state=done', '_blank');</script>"
                    "</body></html>",
                    "text/html; charset=utf-8");
    // The text is escaped so that characters such as < show literally instead of becoming markup.
    server.setReply(QStringLiteral("auth/auto"), 200,
                    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head><body>" +
                        pageText.toHtmlEscaped().toUtf8() + "</body></html>",
                    "text/html; charset=utf-8", {{"Set-Cookie", QByteArray(kCookie) + "; Path=/"}});
}

// Call it before Qt's application object is created, because the platform plugin is chosen then;
// child processes started later inherit the values.
void prepareWebEngineEnvironment()
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_QUICK_BACKEND", "software");
    if (::geteuid() == 0)
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
}

// Needs a successful start() first, as the port is 0 until the server listens.
QString PlainHttpPeer::baseUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1/").arg(serverPort());
}

void PlainHttpPeer::incomingConnection(qintptr handle)
{
    auto* socket = new QTcpSocket(this);
    socket->setSocketDescriptor(handle);
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
        // A request head may arrive in several pieces, so the bytes so far are kept on the socket
        // until the blank line shows up; past 65536 bytes without one the connection is dropped.
        QByteArray head = socket->property("head").toByteArray() + socket->readAll();
        socket->setProperty("head", head);
        if (!head.contains("\r\n\r\n")) {
            if (head.size() > 65536)
                socket->abort();
            return;
        }
        const QList<QByteArray> requestLine = head.left(head.indexOf("\r\n")).split(' ');
        // "GET /a?b=1 HTTP/1.1" records "/a?b=1"; value(1) gives an empty entry instead of failing
        // when the line has no second word.
        m_requests << QString::fromLatin1(requestLine.value(1));
        socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
                      "Cache-Control: no-store\r\nConnection: close\r\nContent-Length: " +
                      QByteArray::number(m_page.size()) + "\r\n\r\n" + m_page);
        // Closes only after the pending reply is written, and the disconnected signal then deletes
        // the socket.
        socket->disconnectFromHost();
    });
}

} // namespace weblogin
} // namespace vxtest
