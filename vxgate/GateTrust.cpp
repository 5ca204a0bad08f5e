/*
 * Checks a server's certificate chain with OpenSSL against the CAs from load(), for the hosts
 * given to setHosts(). Both must have been filled before accepts() can return true. Each accepts()
 * call builds its own store and context, so nothing carries over between checks, and any failed
 * step refuses the chain.
 */
#include "GateTrust.h"

#include <QHostAddress>

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>

namespace vxgate {

namespace {

struct X509Free
{
    void operator()(X509* x) const { X509_free(x); }
};
struct StoreFree
{
    void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct CtxFree
{
    void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
// Frees the certificates along with the stack, so a pushed certificate must have no other owner.
struct StackFree
{
    void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};

// Goes through DER to get from Qt's type to OpenSSL's; the result is null when parsing fails,
// which callers must check.
std::unique_ptr<X509, X509Free> toX509(const QSslCertificate& cert)
{
    const QByteArray der = cert.toDer();
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.constData());
    return std::unique_ptr<X509, X509Free>(d2i_X509(nullptr, &p, der.size()));
}

} // namespace

bool GateTrust::load(const QString& pemFile)
{
    // Cleared first, so a failed reload leaves no CA from an earlier file.
    m_cas.clear();
    if (pemFile.isEmpty())
        return false;
    m_cas =
        QSslCertificate::fromPath(pemFile, QSsl::Pem, QSslCertificate::PatternSyntax::FixedString);
    return !m_cas.isEmpty();
}

void GateTrust::setHosts(const QStringList& hosts)
{
    m_hosts.clear();
    for (const QString& h : hosts)
        if (!h.isEmpty())
            m_hosts << h.toLower();
}

bool GateTrust::accepts(const QList<QSslCertificate>& chain, const QString& host) const
{
    if (m_cas.isEmpty() || chain.isEmpty() || host.isEmpty() || !m_hosts.contains(host.toLower()))
        return false;

    std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
    if (!store)
        return false;
    for (const QSslCertificate& ca : m_cas) {
        // The store takes its own reference, so x may free its own at the end of each pass.
        auto x = toX509(ca);
        if (!x || X509_STORE_add_cert(store.get(), x.get()) != 1)
            return false;
    }

    auto leaf = toX509(chain.first());
    std::unique_ptr<STACK_OF(X509), StackFree> untrusted(sk_X509_new_null());
    if (!leaf || !untrusted)
        return false;
    // Starts at 1 because the leaf is handed to the context separately; these certificates only
    // help build a path to a CA in the store.
    for (int i = 1; i < chain.size(); ++i) {
        auto x = toX509(chain.at(i));
        if (!x || !sk_X509_push(untrusted.get(), x.get()))
            return false;
        x.release(); // owned by the stack now
    }

    // Declared last and so destroyed first, as the context borrows the store, leaf and stack.
    std::unique_ptr<X509_STORE_CTX, CtxFree> ctx(X509_STORE_CTX_new());
    if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), untrusted.get()) != 1)
        return false;
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    // Level 2: every key in the chain at least 112 bits strong (RSA 2048, EC 224) and no SHA-1
    // (or weaker) signature on any certificate but the trusted CA's own.
    X509_VERIFY_PARAM_set_auth_level(param, 2);
    // A name counts only among the subject alternative names, as browsers hold it.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    const QByteArray name = host.toUtf8();
    if (!QHostAddress(host).isNull()) {
        if (X509_VERIFY_PARAM_set1_ip_asc(param, name.constData()) != 1)
            return false;
    } else if (X509_VERIFY_PARAM_set1_host(param, name.constData(), size_t(name.size())) != 1) {
        return false;
    }
    return X509_verify_cert(ctx.get()) == 1;
}

} // namespace vxgate
