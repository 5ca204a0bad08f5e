#include "TestWebLogin.h"

#include "TestHttpsServer.h"

#include <unistd.h>

namespace vxtest {
namespace weblogin {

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
    server.setReply(QStringLiteral("auth/auto"), 200,
                    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head><body>" +
                        pageText.toHtmlEscaped().toUtf8() + "</body></html>",
                    "text/html; charset=utf-8", {{"Set-Cookie", QByteArray(kCookie) + "; Path=/"}});
}

void prepareWebEngineEnvironment()
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_QUICK_BACKEND", "software");
    if (::geteuid() == 0)
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
}

} // namespace weblogin
} // namespace vxtest
