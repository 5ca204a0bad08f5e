#pragma once

#include "TestHttpsServer.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTcpServer>

namespace vxtest {

// The QQ/WeChat web sign-in as the web-login program meets it, played by a TestHttpsServer:
// "/login" is the sign-in page, whose script opens a new window on the completion page
// "/auth/auto?state=done"; that page's text is the given text and its reply sets a cookie.
namespace weblogin {

inline const char* kCookie = "vxsid=c00kie-42";

// "localhost:<port>/auth/auto": the completion marker for this server.
QString marker(const TestHttpsServer& server);
// "https://localhost:<port>/login"
QString loginUrl(const TestHttpsServer& server);
// Scripts the two pages; pageText is shown as the completion page's whole text.
void script(TestHttpsServer& server, const QString& pageText);

// Prepares this process's environment so that Qt WebEngine (in this process or a child) runs
// without a screen: offscreen platform, software rendering, and no sandbox when run as root
// (the sandbox refuses root).
void prepareWebEngineEnvironment();

// A foreign host over plain http on 127.0.0.1: it answers every GET with the same page and records
// what it was asked for.
class PlainHttpPeer : public QTcpServer
{
public:
    bool start() { return listen(QHostAddress::LocalHost); }
    // "http://127.0.0.1:<port>/"
    QString baseUrl() const;
    void setPage(const QByteArray& html) { m_page = html; }
    // The request targets (path and query) received so far.
    QStringList requests() const { return m_requests; }

protected:
    void incomingConnection(qintptr handle) override;

private:
    QByteArray m_page = "<html><body>page</body></html>";
    QStringList m_requests;
};

} // namespace weblogin
} // namespace vxtest
