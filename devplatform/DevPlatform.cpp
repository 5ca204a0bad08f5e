#include "DevPlatform.h"

#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QRandomGenerator>
#include <QSaveFile>

#include <stdexcept>

namespace devplatform {

// The position in this list is the account number used by sessions, live flags and co-host pairs,
// so a lookup with an index must stay within 0 to size minus 1.
const std::vector<DemoAccount>& demoAccounts()
{
    static const std::vector<DemoAccount> accounts = {
        {QStringLiteral("host1"), QStringLiteral("vxdemo1"), QStringLiteral("10001"),
         QStringLiteral("20001"), QStringLiteral("演示主播一")},
        {QStringLiteral("host2"), QStringLiteral("vxdemo2"), QStringLiteral("10002"),
         QStringLiteral("20002"), QStringLiteral("演示主播二")},
    };
    return accounts;
}

namespace {
constexpr QFile::Permissions kOwnerOnly = QFile::ReadOwner | QFile::WriteOwner;

// Draws each character from the system's secure generator. bounded(n) gives 0 to n - 1, so a
// 36-character alphabet uses indexes 0 to 35 and never reaches the terminating zero.
QString randomText(int length, const char* alphabet)
{
    const int n = int(qstrlen(alphabet));
    QString out;
    for (int i = 0; i < length; ++i)
        out += QLatin1Char(alphabet[QRandomGenerator::system()->bounded(n)]);
    return out;
}

// A value kept in a file of the folder (owner only), made once.
bool keptValue(const QString& file, const std::function<QString()>& make, QString* value,
               QString* error)
{
    // A file with text in it wins and is never rewritten; a missing, unreadable or blank one leads
    // to a new value. Trimming drops the newline that is added when the value is written.
    QFile in(file);
    if (in.open(QIODevice::ReadOnly)) {
        *value = QString::fromUtf8(in.readAll()).trimmed();
        if (!value->isEmpty())
            return true;
    }
    *value = make();
    // QSaveFile writes a temporary file and renames it on commit, so a failed write leaves no half
    // value behind. Permissions are narrowed before the content goes in, not after.
    QSaveFile out(file);
    if (!out.open(QIODevice::WriteOnly) || !out.setPermissions(kOwnerOnly) ||
        out.write(value->toUtf8() + '\n') < 0 || !out.commit()) {
        *error = QStringLiteral("cannot write ") + file;
        return false;
    }
    return true;
}
} // namespace

DevPlatform::DevPlatform(PlatformOptions options) : m_options(std::move(options))
{
    // An absolute path keeps every derived file name valid if the working directory changes later.
    m_options.folder = QDir(m_options.folder).absolutePath();
}

DevPlatform::~DevPlatform()
{
    // The control server is a QObject child and is deleted only after the members are gone, so it
    // is closed here, before the servers its commands report on are destroyed.
    if (m_control)
        m_control->close();
    if (m_ingest)
        m_ingest->stop();
}

bool DevPlatform::loadOrMakeSecrets(QString* error)
{
    const QDir dir(m_options.folder);
    // The generators run only when keptValue finds no stored value. The || stops at the first
    // failure, so error describes that one.
    if (!keptValue(
            dir.filePath(QStringLiteral("app-secret")),
            [] { return randomText(32, "abcdefghijklmnopqrstuvwxyz0123456789"); }, &m_appSecret,
            error) ||
        !keptValue(
            dir.filePath(QStringLiteral("rtc-app-id")),
            [] { return randomText(32, "0123456789abcdef"); }, &m_rtcAppId, error))
        return false;

    m_roomKeyFile = dir.filePath(QStringLiteral("pki/room-token.key"));
    const QString pubFile = dir.filePath(QStringLiteral("pki/room-token.pub.pem"));
    // Key and public file must stay a pair: without this, the check further down would find the
    // old public file and keep handing out a key that matches nothing.
    if (!QFile::exists(m_roomKeyFile))
        QFile::remove(pubFile); // belongs to the key that is gone
    if (!QFile::exists(m_roomKeyFile) &&
        !vxpeers::runOpenssl({QStringLiteral("genpkey"), QStringLiteral("-algorithm"),
                              QStringLiteral("RSA"), QStringLiteral("-pkeyopt"),
                              QStringLiteral("rsa_keygen_bits:2048"), QStringLiteral("-out"),
                              m_roomKeyFile},
                             error))
        return false;
    // Applied at every start, so a key made by an earlier run is narrowed too.
    QFile::setPermissions(m_roomKeyFile, kOwnerOnly);
    // Derived from the private key, so deleting just the public file is harmless: the next start
    // writes the same key again.
    if (!QFile::exists(pubFile) &&
        !vxpeers::runOpenssl({QStringLiteral("pkey"), QStringLiteral("-in"), m_roomKeyFile,
                              QStringLiteral("-pubout"), QStringLiteral("-out"), pubFile},
                             error))
        return false;
    QFile pub(pubFile);
    if (!pub.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read ") + pubFile;
        return false;
    }
    m_roomPubKey = pub.readAll().toBase64();
    return true;
}

bool DevPlatform::start(QString* error)
{
    // error may be null; the local string lets the helpers write their message without checking.
    QString ignored;
    QString* err = error ? error : &ignored;
    if (!QDir().mkpath(m_options.folder)) {
        *err = QStringLiteral("cannot make the folder ") + m_options.folder;
        return false;
    }
    // The execute bit is what allows the owner to enter a directory and open files in it.
    QFile::setPermissions(m_options.folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // Must come before loadOrMakeSecrets, which puts the room-token key into the same pki folder.
    m_pki = std::make_unique<vxpeers::LocalPki>(QDir(m_options.folder).filePath("pki"));
    if (!m_pki->ok()) {
        *err = QStringLiteral("private CA: ") + m_pki->error();
        return false;
    }
    if (!loadOrMakeSecrets(err))
        return false;
    // Made up front because QSaveFile in upload() does not create missing directories.
    QDir().mkpath(uploadFolder());

    m_https = std::make_unique<vxpeers::HttpsPeer>(vxpeers::HttpsPeer::Identity::Localhost, *m_pki);
    m_https->setRecording(false);
    // Set before the server starts, so the first request already finds its handler. The lambda
    // holds this, so the server must not outlive the platform.
    m_https->setHandler([this](const vxpeers::RecordedRequest& req, vxpeers::PeerResponse& resp) {
        return handle(req, resp);
    });
    if (!m_https->start(m_options.apiPort)) {
        *err = QStringLiteral("web API: ") + m_https->error();
        return false;
    }

    // RoomServer reports failure by throwing from its constructor; here that becomes the same
    // false and error text as the other steps.
    try {
        m_room = std::make_unique<vxpeers::RoomServer>(true, m_options.roomPort);
    } catch (const std::exception& e) {
        *err = QStringLiteral("room-message server: ") + QString::fromUtf8(e.what());
        return false;
    }
    m_room->setRecording(false);
    m_room->setReplyHeartbeats(true);

    // Without an ingest m_ingest stays null, and get-push-stream then answers with an error
    // instead of an address.
    if (m_options.startIngest) {
        m_ingest = std::make_unique<vxpeers::RtmpIngest>(
            QDir(m_options.folder).filePath("ingest").toStdString(), m_options.rtmpPort,
            m_options.record);
        if (!m_ingest->start()) {
            *err = QStringLiteral("nginx RTMP ingest did not start: ") +
                   QString::fromStdString(m_ingest->errorLog());
            return false;
        }
    }

    m_control = new QLocalServer(this);
    m_control->setSocketOptions(QLocalServer::UserAccessOption);
    // A socket file left by a run that crashed would make listen() fail on Unix. The access option
    // above likewise has to be set before listening to take effect.
    QLocalServer::removeServer(controlSocketPath());
    if (!m_control->listen(controlSocketPath())) {
        *err = QStringLiteral("control socket: ") + m_control->errorString();
        return false;
    }
    connect(m_control, &QLocalServer::newConnection, this, &DevPlatform::onControlConnection);
    return true;
}

QString DevPlatform::apiBaseUrl() const
{
    return m_https ? m_https->baseUrl() : QString();
}

QString DevPlatform::loginCompleteMarker() const
{
    return m_https ? QStringLiteral("localhost:%1/auth/auto").arg(m_https->port()) : QString();
}

QString DevPlatform::uploadFolder() const
{
    return QDir(m_options.folder).filePath(QStringLiteral("uploads"));
}

QString DevPlatform::ingestAppUrl() const
{
    return m_ingest ? QString::fromStdString(m_ingest->appUrl()) : QString();
}

QString DevPlatform::recordingFile(const QString& streamKey) const
{
    // streamKey is the account's programId, such as 20001, since get-push-stream ends the push
    // address with it.
    return m_ingest ? QString::fromStdString(m_ingest->recording(streamKey.toStdString()))
                    : QString();
}

QString DevPlatform::controlSocketPath() const
{
    return QDir(m_options.folder).filePath(QStringLiteral("control.sock"));
}

QMap<QString, QString> DevPlatform::vxliveSettings() const
{
    // Ends with a slash, so paths are appended without one. Read these settings after start() has
    // succeeded; before that the address and the secrets are empty.
    const QString base = apiBaseUrl();
    return {
        {QStringLiteral("apiBaseUrl"), base},
        {QStringLiteral("siteBaseUrl"), base},
        {QStringLiteral("appSecret"), m_appSecret},
        {QStringLiteral("caCertificates"), caCertFile()},
        {QStringLiteral("loginCompleteMarker"), loginCompleteMarker()},
        {QStringLiteral("speedTestUrl"), base + QStringLiteral("speedtest")},
        {QStringLiteral("productSiteUrl"), base},
        {QStringLiteral("rtcAppId"), m_rtcAppId},
    };
}

void DevPlatform::onControlConnection()
{
    while (QLocalSocket* socket = m_control->nextPendingConnection()) {
        // The socket moves from the server to the platform as parent, and deletes itself once it
        // disconnects.
        socket->setParent(this);
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            // readyRead can arrive with part of a line, so this waits for the newline. A peer that
            // sends more than 4096 bytes without one is dropped, which bounds the buffer.
            if (!socket->canReadLine()) {
                if (socket->bytesAvailable() > 4096)
                    socket->abort();
                return;
            }
            const QString line = QString::fromUtf8(socket->readLine(4096)).trimmed();
            socket->write(runControlCommand(line).toUtf8() + '\n');
            // One command per connection. Closing waits until the pending reply has been written.
            socket->disconnectFromServer();
        });
    }
}

QString DevPlatform::runControlCommand(const QString& line)
{
    // Repeated spaces do not produce empty words, so the word counts below stay exact.
    const QStringList words = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    QString message;
    if (words.size() == 4 && words[0] == QLatin1String("cohost") &&
        words[1] == QLatin1String("start"))
        return (startCohost(words[2], words[3], &message) ? "ok " : "error ") + message;
    if (words.size() == 3 && words[0] == QLatin1String("cohost") &&
        words[1] == QLatin1String("stop"))
        return (stopCohost(words[2], &message) ? "ok " : "error ") + message;
    if (words.size() == 1 && words[0] == QLatin1String("status"))
        return "ok " + status();
    // The session ids handed out so far, for checks that no program writes them anywhere. Only
    // the platform's owner reaches this socket.
    if (words.size() == 1 && words[0] == QLatin1String("sessions"))
        return "ok " + QStringList(m_sessions.keys()).join(QLatin1Char(' '));
    return QStringLiteral(
        "error unknown command (cohost start A B | cohost stop A | status | sessions)");
}

QString DevPlatform::status() const
{
    QStringList lines;
    const auto& accounts = demoAccounts();
    for (int i = 0; i < int(accounts.size()); ++i) {
        int sessions = 0;
        for (const Session& s : m_sessions)
            sessions += s.account == i ? 1 : 0;
        // cohostOf gives an index into m_cohosts or -1, and the partner is whichever side is not
        // i. With launch 0 and pk 1, account 0 gets 1 and account 1 gets 0.
        const int partner = cohostOf(i) < 0 ? -1
                            : m_cohosts[size_t(cohostOf(i))].launch == i
                                ? m_cohosts[size_t(cohostOf(i))].pk
                                : m_cohosts[size_t(cohostOf(i))].launch;
        lines << QStringLiteral("%1 (user %2): %3 session(s), %4 room connection(s), %5%6")
                     .arg(accounts[size_t(i)].identity, accounts[size_t(i)].userId)
                     .arg(sessions)
                     .arg(m_room
                              ? m_room->loggedInCount(accounts[size_t(i)].programId.toStdString())
                              : 0)
                     .arg(m_live.value(i) ? QStringLiteral("live") : QStringLiteral("not live"))
                     .arg(partner < 0 ? QString()
                                      : QStringLiteral(", co-hosting with ") +
                                            accounts[size_t(partner)].identity);
    }
    // Joined without newlines because a control reply is a single line.
    return lines.join(QStringLiteral("; "));
}

} // namespace devplatform
