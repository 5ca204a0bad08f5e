#pragma once

#include "HttpsPeer.h"
#include "LocalPki.h"
#include "NginxRtmpIngest.h"
#include "RoomServer.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QMap>
#include <QObject>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class QLocalServer;

namespace devplatform {

// A host the platform knows. Passwords are public demo values, not secrets.
struct DemoAccount
{
    QString identity;
    QString password;
    QString userId;
    QString programId;
    QString nickname;
};
const std::vector<DemoAccount>& demoAccounts();

struct PlatformOptions
{
    QString folder;       // the platform's own folder: PKI, secret, uploads, ingest, control socket
    quint16 apiPort = 0;  // HTTPS port of the web API and the sign-in pages (0: chosen)
    quint16 roomPort = 0; // room-message server port (0: chosen)
    bool startIngest = true;
    int rtmpPort = 0;     // nginx RTMP ingest port (0: chosen)
    bool record = false;  // ingest keeps every stream as <folder>/ingest/rec/<key>.flv
    QString autoWebLogin; // identity the QQ/WeChat page signs in at once (unattended runs)
};

// The local development platform: on 127.0.0.1 it serves the web API (signature checked), the
// demo accounts, the QQ/WeChat sign-in pages that end on the completion page, the room-message
// server, log uploads (kept in <folder>/uploads), push-stream addresses on a local nginx RTMP
// ingest and co-host sessions between two demo hosts. Its private CA, certificates, application
// secret and room-token key are made at first start in its folder (mode 0700). Runs on the
// thread of the Qt event loop that owns it; the room server has a thread of its own.
class DevPlatform : public QObject
{
public:
    explicit DevPlatform(PlatformOptions options);
    ~DevPlatform() override;

    // Makes or loads the folder's keys, starts every server; false with error filled in.
    bool start(QString* error);

    QString apiBaseUrl() const;          // "https://localhost:<port>/"
    QString loginCompleteMarker() const; // "localhost:<port>/auth/auto"
    QString caCertFile() const { return m_pki ? m_pki->caCertFile() : QString(); }
    QString appSecret() const { return m_appSecret; }
    QString rtcAppId() const { return m_rtcAppId; }
    QString uploadFolder() const;
    quint16 roomPort() const { return m_room ? m_room->port() : 0; }
    QString ingestAppUrl() const; // "rtmp://127.0.0.1:<port>/live", empty without an ingest
    QString recordingFile(const QString& streamKey) const;
    QString controlSocketPath() const;
    // vxlive's settings.ini keys pointing at this platform.
    QMap<QString, QString> vxliveSettings() const;

    // Co-host sessions. hostA asks, hostB accepts; each is an identity or a user id. Both hosts'
    // room connections get the accept event. message tells what happened (or why not).
    bool startCohost(const QString& hostA, const QString& hostB, QString* message);
    // Ends the session that host is in; both get the finish event.
    bool stopCohost(const QString& host, QString* message);
    // A line per account: signed-in sessions, live, co-host partner.
    QString status() const;

    // One request of the web API or the pages (the HTTPS peer's handler).
    bool handle(const vxpeers::RecordedRequest& req, vxpeers::PeerResponse& resp);

private:
    struct Session
    {
        int account = -1;
        qint64 createdMs = 0;
    };
    struct Ticket
    {
        int account = -1;
        qint64 expiresMs = 0;
    };
    struct Cohost
    {
        int launch = -1;
        int pk = -1;
    };
    using Params = std::map<std::string, std::string>;

    bool loadOrMakeSecrets(QString* error);
    void onControlConnection();
    QString runControlCommand(const QString& line);

    // Web API (DevPlatformApi.cpp).
    bool handleApi(const vxpeers::RecordedRequest& req, const Params& params,
                   vxpeers::PeerResponse& resp);
    static Params paramsOf(const vxpeers::RecordedRequest& req);
    QJsonObject checkSigned(const QString& path, const Params& params) const;
    int accountOfSession(const Params& params, bool matchIds) const;
    QJsonObject login(int account);
    QJsonObject pkInfo(const Params& params) const;
    QJsonObject upload(const vxpeers::RecordedRequest& req, const Params& params);

    // Pages (DevPlatformPages.cpp).
    bool handlePage(const vxpeers::RecordedRequest& req, vxpeers::PeerResponse& resp);
    QByteArray webLoginPage(const QString& type);
    QByteArray enterRoomPage(const QString& token) const;
    static QByteArray avatarJpeg(const QString& userId);

    // Co-host events (DevPlatformCohost.cpp).
    int findAccount(const QString& host) const;
    int cohostOf(int account) const;
    int pushCohostEvent(const Cohost& c, const char* busiCode);

    PlatformOptions m_options;
    std::unique_ptr<vxpeers::LocalPki> m_pki;
    std::unique_ptr<vxpeers::HttpsPeer> m_https;
    std::unique_ptr<vxpeers::RoomServer> m_room;
    std::unique_ptr<vxpeers::RtmpIngest> m_ingest;
    QLocalServer* m_control = nullptr;
    QString m_appSecret;
    QString m_rtcAppId;
    QString m_roomKeyFile;   // RSA private key of the room-page token (PEM)
    QByteArray m_roomPubKey; // its public key as the web API hands it: Base64 of the PEM text
    QHash<QString, Session> m_sessions;
    QHash<QString, Ticket> m_tickets;
    QMap<int, bool> m_live;
    std::vector<Cohost> m_cohosts;
    qint64 m_uploadSeq = 0;
};

} // namespace devplatform
