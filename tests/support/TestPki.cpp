/*
 * Builds a throwaway certificate authority and server certificates by running the openssl command
 * line, so that TLS code can be tried against peers it should accept or refuse. The constructor
 * makes the CA and then the localhost certificate signed by it, and records the outcome in m_ok
 * and m_error. The certificates meant for refusal are made on first demand through
 * ensureNegatives, which the accessors for them call. Files find each other by base name: a name
 * given to makeCa or makeLeaf becomes a .pem and a .key under path(), and the accessors repeat
 * those names as literals.
 */
#include "TestPki.h"

#include <QProcess>
#include <QRandomGenerator>

namespace vxtest {

// Blocks until openssl ends, and returns true only for a normal exit with code 0. The arguments go
// to the program as a list without a shell, so spaces in a subject such as "/CN=VX Test CA" need
// no quoting. error may be null and is left untouched on success.
bool runOpenssl(const QStringList& args, QString* error)
{
    QProcess proc;
    // openssl explains failures on stderr; merging the channels lets the single readAll below put
    // that text into the error.
    proc.setProcessChannelMode(QProcess::MergedChannels);
    proc.start(QStringLiteral("openssl"), args);
    if (!proc.waitForStarted(10000)) {
        if (error)
            *error = QStringLiteral("openssl did not start: ") + proc.errorString();
        return false;
    }
    if (!proc.waitForFinished(30000)) {
        // The second, bounded wait lets the killed process be reaped before proc is destroyed.
        proc.kill();
        proc.waitForFinished(5000);
        if (error)
            *error = QStringLiteral("openssl did not finish in time");
        return false;
    }
    // Both checks are needed, as the exit code means nothing after a crash.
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

// Names the server by host name and by address, so a client may connect either way and still pass
// the host name check.
const QString kLocalNames = QStringLiteral("DNS:localhost,IP:127.0.0.1");

// Draws from 1 to 2^30: bounded gives 0 to 2^30 - 1, and the added 1 keeps the serial from being
// zero. Random serials make it unlikely that two certificates of one issuer share a number.
QString serial()
{
    return QString::number(QRandomGenerator::global()->bounded(1u << 30) + 1u);
}
} // namespace

TestPki::TestPki()
{
    if (!m_dir.isValid()) {
        m_error = QStringLiteral("no temporary folder");
        return;
    }
    // The order matters: makeLeaf reads the CA's certificate and key files, and && skips it when
    // makeCa fails, so m_error keeps the first failure.
    m_ok = makeCa(QStringLiteral("ca"), QStringLiteral("/CN=VX Test CA")) &&
           makeLeaf(QStringLiteral("localhost"), QStringLiteral("ca"),
                    QStringLiteral("/CN=localhost"), kLocalNames);
}

// Makes a self-signed CA whose key is stored unencrypted (-nodes), since nobody is there to type a
// passphrase. It is valid for two days, so a process must not keep using it longer.
bool TestPki::makeCa(const QString& name, const QString& subject) const
{
    QStringList args = {QStringLiteral("req"), QStringLiteral("-x509")};
    args << kKeyArgs << QStringList{QStringLiteral("-keyout"),
                                    path(name + ".key"),
                                    QStringLiteral("-out"),
                                    path(name + ".pem"),
                                    QStringLiteral("-days"),
                                    QStringLiteral("2"),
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

bool TestPki::makeLeaf(const QString& name, const QString& ca, const QString& subject,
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
                        QStringLiteral("2"),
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

QString TestPki::caCertFile() const
{
    return path(QStringLiteral("ca.pem"));
}

bool TestPki::ensureNegatives() const
{
    // Made only by the tests that need them: each openssl call costs time in every test process.
    if (!m_negativesTried) {
        // Set before the attempt, so that a failure is remembered as well and later calls return
        // false at once instead of running openssl again.
        m_negativesTried = true;

        // Each certificate is wrong in one respect only: untrusted-localhost has the right names
        // but a foreign issuer, other-host has the usual issuer but another name. A refusal thus
        // points to the check that caused it.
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

// Returns the path even if the file could not be made; ensureNegatives tells whether it was.
QString TestPki::untrustedCaCertFile() const
{
    ensureNegatives();
    return path(QStringLiteral("untrusted-ca.pem"));
}

CertIdentity TestPki::localhost() const
{
    return {path(QStringLiteral("localhost.pem")), path(QStringLiteral("localhost.key"))};
}

CertIdentity TestPki::untrustedLocalhost() const
{
    ensureNegatives();
    return {path(QStringLiteral("untrusted-localhost.pem")),
            path(QStringLiteral("untrusted-localhost.key"))};
}

CertIdentity TestPki::otherHost() const
{
    ensureNegatives();
    return {path(QStringLiteral("other-host.pem")), path(QStringLiteral("other-host.key"))};
}

// Built on the first call and shared by the whole process, so the openssl runs of the constructor
// are paid for once.
const TestPki& TestPki::shared()
{
    static const TestPki pki;
    return pki;
}

} // namespace vxtest
