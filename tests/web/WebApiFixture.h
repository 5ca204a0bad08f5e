#pragma once

// Shared set-up of the web-API tests: a scripted HTTPS peer on its own port, a settings.ini that
// points the program at it, and known values in the process-wide stores.

#include "AppConfig.h"
#include "AppSettings.h"
#include "HttpManager.h"
#include "ServerClock.h"
#include "Singleton.h"
#include "TestHttpsServer.h"
#include "TestSettings.h"
#include "UserInfo.h"
#include "WireSign.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

namespace webapitest {

using Params = std::map<std::string, std::string>;

// The common keys every request carries after signing.
inline const char* const kCommonKeys[] = {"appKey",    "clientType", "clientVersion",
                                          "sessionId", "sign",       "timestamp"};

inline std::string md5(const std::string& text)
{
    return QCryptographicHash::hash(QByteArray::fromStdString(text), QCryptographicHash::Md5)
        .toHex()
        .toStdString();
}

// The signature a server expects for the parameters it received (sign itself left out), from
// the peers' own signer: written apart from the product's helpers, so a fault in those shows.
inline std::string expectedSign(const Params& received)
{
    return devplatform::expectedSign(received, vxtest::kTestAppSecret);
}

// The parameters of a recorded request: the JSON body of a JSON POST, else the query.
inline Params receivedParams(const vxtest::RecordedRequest& req)
{
    Params out;
    if (req.method == "POST" && req.header("content-type") == "application/json") {
        const QJsonObject obj = QJsonDocument::fromJson(req.body).object();
        for (auto it = obj.begin(); it != obj.end(); ++it)
            out[it.key().toStdString()] = it.value().toString().toStdString();
        return out;
    }
    const auto items = req.queryItems();
    for (auto it = items.cbegin(); it != items.cend(); ++it)
        out[it.key().toStdString()] = it.value().toStdString();
    return out;
}

class WebApiFixture : public ::testing::Test
{
protected:
    explicit WebApiFixture(
        vxtest::TestHttpsServer::Identity identity = vxtest::TestHttpsServer::Identity::Localhost)
        : server(identity)
    {
    }

    void SetUp() override
    {
        ASSERT_TRUE(server.start()) << server.error().toStdString();
        ASSERT_TRUE(dir.isValid());
        ASSERT_FALSE(vxtest::writeApiSettings(dir.path(), server).isEmpty());
        AppSettings::reload();
        UserInfo* user = UserInfo::getInstance();
        user->userId = "2002";
        user->programId = "1001";
        user->sessionId = "";
        user->avatar = "";
        AppConfig::getInstance()->clientVersion = "1.0.0.1";
        serverTimeOffset = 0;
    }

    void TearDown() override
    {
        // Every request sent has completed: the manager holds none.
        EXPECT_TRUE(vxtest::waitUntil([] { return manager()->inFlightCount() == 0; }, 8000));
    }

    static HttpManager* manager() { return Singleton<HttpManager>::getInstance(); }

    std::string base() const { return server.baseUrl().toStdString(); }

    vxtest::TestHttpsServer server;
    QTemporaryDir dir;
};

} // namespace webapitest
