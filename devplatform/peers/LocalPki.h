#pragma once

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace vxpeers {

// Runs the openssl command line with args (bounded to 30 s). On failure, error (if given) gets
// openssl's complaint.
bool runOpenssl(const QStringList& args, QString* error = nullptr);

// A certificate file and its private key file, both PEM.
struct CertIdentity
{
    QString certFile;
    QString keyFile;
};

// A private PKI made at run time by the openssl command line: no key is ever committed.
// - the CA, which clients are handed as their extra trusted CA;
// - "localhost" (SAN DNS:localhost, IP:127.0.0.1) issued by the CA;
// - an untrusted CA and a "localhost" certificate issued by it;
// - a certificate issued by the CA for another host name (otherHostName()).
// In a temporary folder (gone with the object) or in a folder of the caller's, where a CA and
// "localhost" made earlier are used again while they stay valid for at least another day.
class LocalPki
{
public:
    LocalPki();
    explicit LocalPki(const QString& folder);

    // The CA and "localhost" are made (or found) at once; the others on first use.
    bool ok() const { return m_ok; }
    QString error() const { return m_error; }
    QString dir() const { return m_dirPath; }

    QString caCertFile() const;
    QString untrustedCaCertFile() const;
    CertIdentity localhost() const;
    CertIdentity untrustedLocalhost() const;
    CertIdentity otherHost() const;
    static QString otherHostName() { return QStringLiteral("other-host.vx.test"); }

    // One PKI per process in a temporary folder, made on first use.
    static const LocalPki& shared();

private:
    void makeBasics();
    bool stillValid(const QString& name) const;
    bool makeCa(const QString& name, const QString& subject) const;
    bool makeLeaf(const QString& name, const QString& ca, const QString& subject,
                  const QString& altNames) const;
    QString path(const QString& name) const;
    bool ensureNegatives() const;

    std::unique_ptr<QTemporaryDir> m_tempDir;
    QString m_dirPath;
    int m_days = 2;
    bool m_ok = false;
    mutable QString m_error;
    mutable bool m_negativesTried = false;
    mutable bool m_negativesOk = false;
};

} // namespace vxpeers
