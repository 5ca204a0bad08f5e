#pragma once

#include <QList>
#include <QSslCertificate>
#include <QString>
#include <QStringList>

// The extra CAs of the caCertificates setting. The web view's own verification uses only the
// system's roots; a page whose certificate it refuses for an unknown issuer is let through only
// when its host is one the settings name and its whole chain verifies against these CAs alone,
// by the rules a browser holds a certificate to: the host among the certificate's subject
// alternative names (the subject's common name does not count), no SHA-1 signature and no key
// shorter than 2048 bits RSA (or 224 bits elliptic curve).
namespace vxgate {

class GateTrust
{
public:
    // Loads the PEM file; an empty path or a file without certificates leaves the set empty.
    bool load(const QString& pemFile);
    bool isEmpty() const { return m_cas.isEmpty(); }
    // The hosts (names or IP addresses, as QUrl gives them) the extra CAs may vouch for.
    void setHosts(const QStringList& hosts);

    // True when host is one of the hosts set and chain (leaf first, as the server sent it)
    // verifies against the extra CAs for it. Never true with no extra CA or no host.
    bool accepts(const QList<QSslCertificate>& chain, const QString& host) const;

private:
    QList<QSslCertificate> m_cas;
    QStringList m_hosts;
};

} // namespace vxgate
