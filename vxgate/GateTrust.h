#pragma once

#include <QList>
#include <QSslCertificate>
#include <QString>

// The extra CAs of the caCertificates setting. The web view's own verification uses only the
// system's roots; a page whose certificate it refuses for an unknown issuer is let through only
// when its whole chain verifies, host name included, against these CAs alone.
namespace vxgate {

class GateTrust
{
public:
    // Loads the PEM file; an empty path or a file without certificates leaves the set empty.
    bool load(const QString& pemFile);
    bool isEmpty() const { return m_cas.isEmpty(); }

    // True when chain (leaf first, as the server sent it) verifies against the extra CAs for
    // host (a name or an IP address). Never true with no extra CA.
    bool accepts(const QList<QSslCertificate>& chain, const QString& host) const;

private:
    QList<QSslCertificate> m_cas;
};

} // namespace vxgate
