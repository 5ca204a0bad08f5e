/*
 * Issues local TLS certificates and keys by running the openssl program, and hands out the paths
 * of the files. Each constructor settles the folder first; then the CA is made, and after it the
 * localhost certificate signed with the CA's key, unless a caller's folder still holds a usable
 * pair. The certificates meant to be rejected are made through ensureNegatives() when an accessor
 * first asks for one. That lazy step changes mutable members without a lock, so its first use
 * belongs on one thread.
 */
#include "LocalPki.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QSslCertificate>

namespace vxpeers {

bool runOpenssl(const QStringList& args, QString* error)
{
    QProcess proc;
    // openssl explains its failures on stderr; merged into stdout, they come out of the single
    // readAll() below.
    proc.setProcessChannelMode(QProcess::MergedChannels);
    proc.start(QStringLiteral("openssl"), args);
    if (!proc.waitForStarted(10000)) {
        if (error)
            *error = QStringLiteral("openssl did not start: ") + proc.errorString();
        return false;
    }
    if (!proc.waitForFinished(30000)) {
        // After the kill, a short wait lets QProcess collect the child before proc is destroyed at
        // the return.
        proc.kill();
        proc.waitForFinished(5000);
        if (error)
            *error = QStringLiteral("openssl did not finish in time");
        return false;
    }
    // A crash has no meaningful exit code, so the exit status is tested as well as the code.
    if (proc.exitStatus() != QProcess::NormalExit || proc.exitCode() != 0) {
        if (error)
            *error = QStringLiteral("openssl %1 failed: %2")
                         .arg(args.join(' '), QString::fromLocal8Bit(proc.readAll()));
        return false;
    }
    return true;
}

namespace {
// EC keys keep the set-up quick; the TLS stack treats them like any other.
const QStringList kKeyArgs = {
    QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
    QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};

const QString kLocalNames = QStringLiteral("DNS:localhost,IP:127.0.0.1");

// A random number from 1 to 2^30, never zero. X.509 tells certificates apart by issuer and serial,
// and a CA made again keeps its subject name, so a fixed serial would make old and new
// certificates look the same.
QString serial()
{
    return QString::number(QRandomGenerator::global()->bounded(1u << 30) + 1u);
}
} // namespace

LocalPki::LocalPki() : m_tempDir(std::make_unique<QTemporaryDir>())
{
    // On failure m_dirPath stays empty and m_ok false, with the reason in m_error.
    if (!m_tempDir->isValid()) {
        m_error = QStringLiteral("no temporary folder");
        return;
    }
    m_dirPath = m_tempDir->path();
    makeBasics();
}

// The path is made absolute so that a later change of working directory does not move the files.
// m_days is set here, before makeBasics() reads it: 365 days instead of the 2 that suffice for a
// temporary folder.
LocalPki::LocalPki(const QString& folder) : m_dirPath(QDir(folder).absolutePath()), m_days(365)
{
    if (!QDir().mkpath(m_dirPath)) {
        m_error = QStringLiteral("cannot make the folder ") + m_dirPath;
        return;
    }
    // The private keys live here: only the owner may look in.
    QFile::setPermissions(m_dirPath, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // Both or neither are reused: a new CA has a new key, which an old localhost certificate would
    // not verify against.
    if (stillValid(QStringLiteral("ca")) && stillValid(QStringLiteral("localhost"))) {
        m_ok = true;
        return;
    }
    makeBasics();
}

void LocalPki::makeBasics()
{
    // The order matters, as makeLeaf() reads the ca.pem and ca.key that makeCa() writes; && skips
    // the leaf when the CA failed, which keeps the CA's error in m_error.
    m_ok = makeCa(QStringLiteral("ca"), QStringLiteral("/CN=VX Local CA")) &&
           makeLeaf(QStringLiteral("localhost"), QStringLiteral("ca"),
                    QStringLiteral("/CN=localhost"), kLocalNames);
}

bool LocalPki::stillValid(const QString& name) const
{
    if (!QFile::exists(path(name + ".key")))
        return false;
    // A missing or unreadable file gives an empty list, which counts as not valid. With 365 days,
    // a pair is reused until about day 364 and then replaced, so a run does not start with a
    // certificate about to expire.
    const QList<QSslCertificate> certs = QSslCertificate::fromPath(path(name + ".pem"));
    return !certs.isEmpty() &&
           certs.first().expiryDate() > QDateTime::currentDateTimeUtc().addDays(1);
}

QString LocalPki::path(const QString& name) const
{
    return QDir(m_dirPath).filePath(name);
}

// Writes name.key and name.pem, self-signed. CA:TRUE with keyCertSign is what lets verifiers
// accept this certificate as the issuer of others.
bool LocalPki::makeCa(const QString& name, const QString& subject) const
{
    QStringList args = {QStringLiteral("req"), QStringLiteral("-x509")};
    args << kKeyArgs << QStringList{QStringLiteral("-keyout"),
                                    path(name + ".key"),
                                    QStringLiteral("-out"),
                                    path(name + ".pem"),
                                    QStringLiteral("-days"),
                                    QString::number(m_days),
                                    QStringLiteral("-set_serial"),
                                    serial(),
                                    QStringLiteral("-subj"),
                                    subject,
                                    QStringLiteral("-addext"),
                                    QStringLiteral("basicConstraints=critical,CA:TRUE"),
                                    QStringLiteral("-addext"),
                                    QStringLiteral("keyUsage=critical,keyCertSign,cRLSign")};
    return runOpenssl(args, &m_error);
}

// The ca argument is the base name of an issuer already made in the same folder. The leaf is
// limited to server use: CA:FALSE stops it from issuing certificates, and serverAuth is the
// purpose a TLS client checks for.
bool LocalPki::makeLeaf(const QString& name, const QString& ca, const QString& subject,
                        const QString& altNames) const
{
    // "req -x509 -CA" issues the certificate in one step (OpenSSL 3).
    QStringList args = {QStringLiteral("req"), QStringLiteral("-x509")};
    args << kKeyArgs
         << QStringList{QStringLiteral("-keyout"),
                        path(name + ".key"),
                        QStringLiteral("-out"),
                        path(name + ".pem"),
                        QStringLiteral("-CA"),
                        path(ca + ".pem"),
                        QStringLiteral("-CAkey"),
                        path(ca + ".key"),
                        QStringLiteral("-days"),
                        QString::number(m_days),
                        QStringLiteral("-set_serial"),
                        serial(),
                        QStringLiteral("-subj"),
                        subject,
                        QStringLiteral("-addext"),
                        QStringLiteral("basicConstraints=critical,CA:FALSE"),
                        QStringLiteral("-addext"),
                        QStringLiteral("keyUsage=critical,digitalSignature,keyEncipherment"),
                        QStringLiteral("-addext"),
                        QStringLiteral("extendedKeyUsage=serverAuth"),
                        QStringLiteral("-addext"),
                        QStringLiteral("subjectAltName=") + altNames};
    return runOpenssl(args, &m_error);
}

QString LocalPki::caCertFile() const
{
    return path(QStringLiteral("ca.pem"));
}

bool LocalPki::ensureNegatives() const
{
    // Made only by the tests that need them: each openssl call costs time in every test process.
    if (!m_negativesTried) {
        // Set before the attempt, so a failure is remembered and openssl is not run again by each
        // later accessor.
        m_negativesTried = true;

        // Two ways to fail verification: the right host name from a CA the client does not trust,
        // and a trusted CA with the wrong host name. The second is signed by "ca", hence the test
        // of m_ok first. A failure here leaves m_ok alone and shows in error().
        m_negativesOk =
            m_ok && makeCa(QStringLiteral("untrusted-ca"), QStringLiteral("/CN=VX Untrusted CA")) &&
            makeLeaf(QStringLiteral("untrusted-localhost"), QStringLiteral("untrusted-ca"),
                     QStringLiteral("/CN=localhost"), kLocalNames) &&
            makeLeaf(QStringLiteral("other-host"), QStringLiteral("ca"),
                     QStringLiteral("/CN=") + otherHostName(),
                     QStringLiteral("DNS:") + otherHostName());
    }
    return m_negativesOk;
}

QString LocalPki::untrustedCaCertFile() const
{
    ensureNegatives();
    return path(QStringLiteral("untrusted-ca.pem"));
}

CertIdentity LocalPki::localhost() const
{
    return {path(QStringLiteral("localhost.pem")), path(QStringLiteral("localhost.key"))};
}

CertIdentity LocalPki::untrustedLocalhost() const
{
    // The paths are returned whether or not the files could be made.
    ensureNegatives();
    return {path(QStringLiteral("untrusted-localhost.pem")),
            path(QStringLiteral("untrusted-localhost.key"))};
}

CertIdentity LocalPki::otherHost() const
{
    ensureNegatives();
    return {path(QStringLiteral("other-host.pem")), path(QStringLiteral("other-host.key"))};
}

const LocalPki& LocalPki::shared()
{
    // Initialised once even when threads race to it, and destroyed at normal process exit, which
    // removes the temporary folder.
    static const LocalPki pki;
    return pki;
}

} // namespace vxpeers
