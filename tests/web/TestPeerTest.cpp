// The scripted HTTPS peer itself, driven by a bare QNetworkAccessManager: the other tests rely on
// it recording exactly what arrives and refusing nothing it should accept.
#include "TestHttpsServer.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslConfiguration>

#include <gtest/gtest.h>

#include <memory>

namespace {

using vxtest::TestHttpsServer;

// Filled in by the finished handler; the other members mean nothing until done is true.
struct Result
{
    bool done = false;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    int status = 0;
    QByteArray body;
};

// Starts the request and returns at once. The handler shares ownership of the result, so a test
// that ends early leaves no dangling pointer. The manager must live until the reply has finished.
std::shared_ptr<Result> send(QNetworkAccessManager& nam, const QString& url,
                             const QByteArray& postBody = QByteArray())
{
    // Braces are needed, as parentheses would declare a function here.
    QNetworkRequest req{QUrl(url)};
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    // Adds the test CA to the default ones for this request only.
    conf.addCaCertificates(vxtest::TestPki::shared().caCertFile());
    req.setSslConfiguration(conf);
    req.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    // A null body means GET. An empty but non-null array would still be sent as a POST.
    QNetworkReply* reply = postBody.isNull() ? nam.get(req) : nam.post(req, postBody);
    auto result = std::make_shared<Result>();
    QObject::connect(reply, &QNetworkReply::finished, reply, [reply, result] {
        result->done = true;
        result->error = reply->error();
        // Without an HTTP response, as after a failed handshake, the attribute is invalid and the
        // status is 0.
        result->status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        result->body = reply->readAll();
        // The reply is still emitting its signal, so its deletion has to wait for the event loop.
        reply->deleteLater();
    });
    return result;
}

TEST(TestPeer, RecordsRequestsAndAnswersAsScripted)
{
    TestHttpsServer server;
    ASSERT_TRUE(server.start()) << server.error().toStdString();
    server.setReply("a/b", 200, "{\"code\":200}");
    QNetworkAccessManager nam;
    auto get = send(nam, server.baseUrl() + "a/b?x=1&y=%26");
    auto post = send(nam, server.baseUrl() + "missing", "{\"k\":\"v\"}\n");
    // Both requests are in flight together and may arrive in either order, so the records below
    // are looked up by path.
    ASSERT_TRUE(vxtest::waitUntil([&] { return get->done && post->done; }, 10000));

    EXPECT_EQ(get->error, QNetworkReply::NoError);
    EXPECT_EQ(get->body, "{\"code\":200}");
    EXPECT_EQ(post->status, 404);
    ASSERT_EQ(server.requests().size(), 2);
    // value(0) yields an empty record when nothing matches, so the comparisons fail instead of
    // reading past the end.
    const auto a = server.requests("/a/b").value(0);
    EXPECT_EQ(a.method, "GET");
    // The query is recorded as it was sent, with %26 intact; only queryItems() decodes it.
    EXPECT_EQ(a.query, "x=1&y=%26");
    EXPECT_EQ(a.queryItems().value("y"), "&");
    const auto m = server.requests("missing").value(0);
    EXPECT_EQ(m.method, "POST");
    EXPECT_EQ(m.body, "{\"k\":\"v\"}\n");
    EXPECT_EQ(m.header("content-type"), "application/json");
}

TEST(TestPeer, UnverifiableIdentitiesFailTheHandshake)
{
    for (auto id :
         {TestHttpsServer::Identity::UntrustedLocalhost, TestHttpsServer::Identity::OtherHost}) {
        TestHttpsServer server(id);
        ASSERT_TRUE(server.start()) << server.error().toStdString();
        QNetworkAccessManager nam;
        auto r = send(nam, server.baseUrl() + "x");
        ASSERT_TRUE(vxtest::waitUntil([&] { return r->done; }, 10000));
        EXPECT_EQ(r->error, QNetworkReply::SslHandshakeFailedError);
        EXPECT_TRUE(server.requests().isEmpty());
        // The server may register the failure slightly after the client has finished, so the
        // counter is polled.
        EXPECT_TRUE(vxtest::waitUntil([&] { return server.handshakeFailures() == 1; }, 5000));
    }
}

} // namespace
