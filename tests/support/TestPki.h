#pragma once

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace vxtest {

// Runs the openssl command line with args (bounded to 30 s). On failure, error (if given) gets
// openssl's complaint.
bool runOpenssl(const QStringList& args, QString* error = nullptr);

// A certificate file and its private key file, both PEM.
struct CertIdentity
{
    QString certFile;
    QString keyFile;
};

// A private test PKI made at run time into a temporary folder: no key is ever committed.
// - the test CA, which tests hand to the program as its extra trusted CA;
// - "localhost" (SAN DNS:localhost, IP:127.0.0.1) issued by the test CA;
// - an untrusted CA and a "localhost" certificate issued by it;
// - a certificate issued by the test CA for another host name (otherHostName()).
class TestPki
{
public:
    TestPki();

    // The test CA and "localhost" are made at once; the others on first use.
    bool ok() const { return m_ok; }
    QString error() const { return m_error; }
    QString dir() const { return m_dir.path(); }

    QString caCertFile() const;
    QString untrustedCaCertFile() const;
    CertIdentity localhost() const;
    CertIdentity untrustedLocalhost() const;
    CertIdentity otherHost() const;
    static QString otherHostName() { return QStringLiteral("other-host.vx.test"); }

    // One PKI per test process, made on first use.
    static const TestPki& shared();

private:
    bool makeCa(const QString& name, const QString& subject) const;
    bool makeLeaf(const QString& name, const QString& ca, const QString& subject,
                  const QString& altNames) const;
    QString path(const QString& name) const { return m_dir.filePath(name); }
    bool ensureNegatives() const;

    QTemporaryDir m_dir;
    bool m_ok = false;
    mutable QString m_error;
    mutable bool m_negativesTried = false;
    mutable bool m_negativesOk = false;
};

} // namespace vxtest
